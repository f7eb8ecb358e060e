#include "integrations/control_plane_address.h"

#include <QUrl>
#include <QUrlQuery>
#include <coroutine>
#include <memory>

#include "account/auth_service.h"
#include "config/config.h"
#include "core/scheduler.h"

namespace vantorel::integrations {

namespace {

struct TokenAwaitable {
    struct State {
        std::coroutine_handle<> waiting;
        std::optional<std::string> token;
        bool answered = false;
    };

    account::AuthService& auth;
    core::Scheduler& scheduler;
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        state->waiting = handle;
        // The completion may run before getValidFirebaseToken returns: the wait still ends from
        // the queue, never inside the call.
        auth.getValidFirebaseToken([state = state, &scheduler = scheduler](std::optional<std::string> token) {
            if (state->answered) return;
            state->answered = true;
            state->token = std::move(token);
            scheduler.post([handle = state->waiting] { handle.resume(); });
        });
    }
    std::optional<std::string> await_resume() { return std::move(state->token); }
};

}  // namespace

std::optional<std::string> controlPlaneAddress(const config::Config& config, std::string_view path,
                                               const QueryItems& query) {
    const QString base = QString::fromStdString(config.controlPlaneURL());
    // The scheme is compared as written: QUrl would lower-case it.
    if (!base.startsWith(QLatin1String("https://"))) return std::nullopt;
    QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
    if (url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return std::nullopt;
    url.setPath(QString::fromUtf8(path.data(), qsizetype(path.size())), QUrl::StrictMode);
    if (!query.empty()) {
        QUrlQuery items;
        for (const auto& [name, value] : query)
            items.addQueryItem(QString::fromStdString(name), QString::fromStdString(value));
        url.setQuery(items);
    }
    if (!url.isValid()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

QCoro::Task<std::optional<std::string>> identityToken(account::AuthService& auth, core::Scheduler& scheduler) {
    // A named local: GCC 12 mishandles awaitable temporaries that own resources.
    TokenAwaitable awaitable{auth, scheduler};
    co_return co_await awaitable;
}

}  // namespace vantorel::integrations
