#pragma once
// Where the integrations reach the control plane, and how they wait for the owner's identity token.
// The bearer token goes only to an https origin: CONTROL_PLANE_URL must have the scheme "https"
// (exactly), a host, no user or password, no query or fragment, and no path beyond "/"; a plain
// http address is refused even where APP_ENV is "local".

#include <QCoroTask>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::account {
class AuthService;
}
namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class Scheduler;
}

namespace vantorel::integrations {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// The address of `path` (beginning with "/") with the query items on the configured origin; none
// when the origin breaks the rule above or no address results.
std::optional<std::string> controlPlaneAddress(const config::Config& config, std::string_view path,
                                               const QueryItems& query = {});

// The single answer of AuthService::getValidFirebaseToken, always resumed from the main queue.
QCoro::Task<std::optional<std::string>> identityToken(account::AuthService& auth, core::Scheduler& scheduler);

}  // namespace vantorel::integrations
