#include "integrations/antigravity_hook_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "account/auth_service.h"
#include "account/http_client.h"
#include "core/iso8601.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "integrations/control_plane_address.h"
#include "integrations/mcp_service.h"

namespace vantorel::integrations {

namespace fs = std::filesystem;
using Relay = AntigravityHookRelay;
using HookEvent = Relay::HookEvent;
using Report = Relay::Report;

VT_RECORD_TABLE(HookEvent, VT_FIELD(HookEvent, conversationId), VT_FIELD(HookEvent, event),
                VT_FIELD(HookEvent, executionNum), VT_FIELD(HookEvent, terminationReason))
VT_RECORD_TABLE(Report, VT_FIELD(Report, setupId), VT_FIELD(Report, eventId), VT_FIELD(Report, occurredAt),
                VT_FIELD(Report, conversationId), VT_FIELD(Report, event), VT_FIELD(Report, executionNum),
                VT_FIELD(Report, terminationReason))

namespace {

constexpr std::chrono::seconds kSendTimeLimit{8};

struct Candidate {
    std::string name;
    std::string uuid;  // canonical upper case
    std::int64_t modifiedMs = 0;
};

// The inbox's event files by name form, type, size and date; everything else is left alone.
std::optional<std::vector<Candidate>> candidates(const fs::path& inbox) {
    core::UniqueFd fd(::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return std::nullopt;
    const int folder = fd.release();
    std::vector<Candidate> out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() == '.') continue;
        if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
        std::string uuid(name.substr(0, name.size() - 5));
        if (!core::canonicalizeUuid(uuid)) continue;
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_size > Relay::kMaxEventBytes) continue;
        const std::int64_t ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        out.push_back({std::string(name), std::move(uuid), ms});
    }
    ::closedir(dir);
    return out;
}

std::optional<std::string> eventBytes(const fs::path& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = core::readAll(fd.get(), Relay::kMaxEventBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> stopReason(const HookEvent& event) {
    if (event.event != "stop" || !event.terminationReason) return std::nullopt;
    const std::string& reason = *event.terminationReason;
    if (reason == "error" || reason == "interrupted" || reason == "unknown") return reason;
    return std::nullopt;
}

}  // namespace

Relay::AntigravityHookRelay(Dependencies dependencies) : deps_(std::move(dependencies)) {}

Relay::~AntigravityHookRelay() = default;

void Relay::cancel() {
    if (task_) task_->cancel();
}

std::optional<Relay::Pending> Relay::nextEvent(const AntigravityPlugin::Installation& installation) const {
    const fs::path inbox = deps_.plugin.inbox();
    auto found = candidates(inbox);
    if (!found) return std::nullopt;
    const std::int64_t now = deps_.scheduler.clock().wallMillis();
    std::sort(found->begin(), found->end(), [](const Candidate& a, const Candidate& b) {
        return a.modifiedMs != b.modifiedMs ? a.modifiedMs < b.modifiedMs : a.uuid < b.uuid;
    });
    for (const Candidate& candidate : *found) {
        const fs::path file = inbox / candidate.name;
        const bool inTime = now - candidate.modifiedMs <= kMaxAgeMs && candidate.modifiedMs - now <= kMaxAheadMs;
        std::optional<HookEvent> event;
        std::optional<std::string> occurredAt;
        if (inTime) {
            if (const auto bytes = eventBytes(file)) {
                auto decoded = core::decodeRecordText<HookEvent>(*bytes, core::json::Limits{kMaxEventBytes, 16});
                if (decoded) event = std::move(*decoded);
            }
            occurredAt = core::formatIso8601Millis(candidate.modifiedMs);
        }
        if (!event || !occurredAt) {
            // Stale or broken: it would never be accepted.
            ::unlink(file.c_str());
            continue;
        }
        Report report;
        report.setupId = core::asciiLowered(installation.setupId);
        report.eventId = core::asciiLowered(candidate.uuid);
        report.occurredAt = *occurredAt;
        report.conversationId = event->conversationId;
        report.event = event->event;
        report.executionNum = event->executionNum;
        report.terminationReason = stopReason(*event);
        return Pending{file, std::move(report)};
    }
    return std::nullopt;
}

QCoro::Task<core::Expected<int, Relay::SendFailure>> Relay::send(Report report, std::string token,
                                                                std::string deviceID,
                                                                std::shared_ptr<core::Cancellation> cancellation) {
    if (!isValidDeviceID(deviceID)) co_return core::unexpected(SendFailure::badURL);
    const auto address = controlPlaneAddress(deps_.config, "/owner/devices/" + deviceID + "/antigravity-hook");
    if (!address) co_return core::unexpected(SendFailure::badURL);
    const auto body = core::encodeRecord(report);
    if (!body) co_return core::unexpected(SendFailure::badURL);
    const std::shared_ptr<account::HttpClient> http = deps_.http;
    if (!http) co_return core::unexpected(SendFailure::transport);

    account::HttpRequest request;
    request.url = *address;
    request.method = "POST";
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
    request.profile.timeLimit = kSendTimeLimit;
    request.profile.timeLimitKind = account::HttpProfile::TimeLimit::sinceLastByte;
    request.profile.followRedirects = false;
    // The answer's body is never read.
    request.profile.statusOnly = true;
    // Nothing of this object is touched after the wait: it may be gone by then.
    const auto result = co_await http->send(std::move(request), std::move(cancellation));
    if (!result) {
        co_return core::unexpected(result.error().kind == account::HttpFailure::Kind::cancelled ? SendFailure::cancelled
                                                                                               : SendFailure::transport);
    }
    if (!result->status) co_return core::unexpected(SendFailure::badServerResponse);
    co_return *result->status;
}

void Relay::poll(account::AuthService& auth, const std::string& deviceID, std::function<bool()> stillCurrent) {
    if (task_) return;
    const auto ownerID = auth.uid();
    if (!ownerID) return;
    if (!stillCurrent || !stillCurrent()) return;
    const auto installation = deps_.plugin.installation(*ownerID, deviceID);
    if (!installation) return;
    const auto disabled = deps_.plugin.isDisabled();
    if (!disabled || *disabled) return;
    (void)deps_.plugin.upgradeIfNeeded(*ownerID, deviceID);
    auto pending = nextEvent(*installation);
    if (!pending) return;
    task_ = std::make_shared<core::Cancellation>();
    sendTask(auth, *ownerID, deviceID, std::move(stillCurrent), *installation, std::move(*pending), task_);
}

QCoro::Task<> Relay::sendTask(account::AuthService& auth, std::string ownerID, std::string deviceID,
                              std::function<bool()> stillCurrent, AntigravityPlugin::Installation installation,
                              Pending pending, std::shared_ptr<core::Cancellation> task) {
    const core::LivenessToken alive = liveness_.token();
    // Clears `task` on every way out, unless the relay is gone.
    struct Finish {
        Relay* relay;
        core::LivenessToken alive;
        std::shared_ptr<core::Cancellation> task;
        ~Finish() {
            if (alive.alive() && relay->task_ == task) relay->task_.reset();
        }
    } finish{this, alive, task};

    const auto token = co_await identityToken(auth, deps_.scheduler);
    if (!alive || !token) co_return;
    // The owner, the device or the installation may have changed during the wait.
    if (!stillCurrent()) co_return;
    if (auth.uid() != ownerID) co_return;
    if (task->isCancelled()) co_return;
    if (deps_.plugin.installation(ownerID, deviceID) != installation) co_return;
    const auto disabled = deps_.plugin.isDisabled();
    if (!disabled || *disabled) co_return;

    const auto status = co_await send(pending.report, *token, deviceID, task);
    if (!alive || !status) co_return;
    if (*status == 204 || *status == 400 || *status == 422) ::unlink(pending.url.c_str());
}

}  // namespace vantorel::integrations
