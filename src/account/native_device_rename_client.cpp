#include "account/native_device_rename_client.h"

#include <QString>
#include <QUrl>
#include <mutex>

#include "config/config.h"
#include "core/async.h"
#include "core/iso8601.h"
#include "core/json.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace vantorel::account {

namespace {

using RenameError = NativeDeviceRenameError;
using core::json::Value;

constexpr core::json::Limits kAnswerLimits{NativeDeviceRenameClient::kMaxAnswerBytes, 64};

[[noreturn]] void refuse(RenameError error) { throw NativeDeviceRenameFailure(error); }

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLower(c) || isDigit(c) || (c >= 'A' && c <= 'Z'); }

// "^[a-z][a-z0-9-]{4,61}[a-z0-9]$"
bool isProjectId(std::string_view text) {
    if (text.size() < 6 || text.size() > 63 || !isLower(text.front())) return false;
    const char last = text.back();
    if (!isLower(last) && !isDigit(last)) return false;
    for (char c : text)
        if (!isLower(c) && !isDigit(c) && c != '-') return false;
    return true;
}

// "^[A-Za-z0-9_-]{1,128}$"
bool isDeviceId(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!isAlnum(c) && c != '_' && c != '-') return false;
    return true;
}

// Code units of the text in UTF-16; none when it is not UTF-8.
std::optional<QString> utf16(std::string_view text) {
    if (!core::json::isUtf8(text)) return std::nullopt;
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool isOwnerId(std::string_view text) {
    const auto units = utf16(text);
    return units && !units->isEmpty() && std::size_t(units->size()) <= NativeDeviceRenameClient::kMaxOwnerUnits;
}

bool isName(std::string_view text) {
    const auto units = utf16(text);
    if (!units || units->isEmpty() || std::size_t(units->size()) > NativeDeviceRenameClient::kMaxNameUnits)
        return false;
    // Unchanged by trimming white space and line breaks (Unicode's, not only ASCII's) at both ends.
    if (units->front().isSpace() || units->back().isSpace()) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// "^[A-Za-z0-9._-]+$", at most 16384 bytes: nothing that could split the Authorization header.
bool isToken(std::string_view text) {
    if (text.empty() || text.size() > NativeDeviceRenameClient::kMaxTokenBytes) return false;
    for (char c : text)
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool isCredentialValid(const NativeRenameCredential& credential, const core::Clock& clock) {
    return credential.expiresAtWallMillis > clock.wallMillis() + NativeDeviceRenameClient::kCredentialMargin.count() &&
           isToken(credential.token);
}

// "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?Z$", at most 40 bytes.
bool isTimestampText(std::string_view text) {
    if (text.size() < 20 || text.size() > 40) return false;
    constexpr std::string_view shape = "0000-00-00T00:00:00";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !isDigit(text[i]) : text[i] != shape[i]) return false;
    }
    std::string_view rest = text.substr(shape.size());
    if (rest.front() == '.') {
        rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && isDigit(rest[digits])) ++digits;
        if (digits < 1 || digits > 9) return false;
        rest.remove_prefix(digits);
    }
    return rest == "Z";
}

bool isStringAt(const Value& object, std::string_view field, const std::string& expected) {
    const auto member = object.find(field);
    if (!member || !member->isObject()) return false;
    const auto text = member->find("stringValue");
    return text && text->isString() && text->string() == expected;
}

// Query text: unreserved characters and ":" as they are, the rest percent-encoded.
std::string queryText(std::string_view value) { return core::percentEncode(value, ":"); }

std::string pathSegment(std::string_view value) { return core::percentEncode(value, "()"); }

// The body of a 200 answer, or why there is none.
using ReadResult = core::Expected<std::string, DeviceRenameFailure>;

ReadResult classify(const HttpResult& sent) {
    if (!sent) {
        switch (sent.error().kind) {
            case HttpFailure::Kind::cancelled: return core::unexpected(DeviceRenameFailure::cancellation());
            case HttpFailure::Kind::tooLarge: return core::unexpected(DeviceRenameFailure::of(RenameError::invalidResponse));
            case HttpFailure::Kind::refused:
            case HttpFailure::Kind::timedOut:
            case HttpFailure::Kind::transport: return core::unexpected(DeviceRenameFailure::of(RenameError::unavailable));
        }
        return core::unexpected(DeviceRenameFailure::of(RenameError::unavailable));
    }
    const HttpResponse& response = sent.value();
    // A redirection is an answer like any other: the profile does not follow it.
    if (response.status != 200 || response.error) return core::unexpected(DeviceRenameFailure::of(RenameError::unavailable));
    if (response.body.size() > NativeDeviceRenameClient::kMaxAnswerBytes)
        return core::unexpected(DeviceRenameFailure::of(RenameError::invalidResponse));
    return response.body;
}

HttpRequest documentRequest(std::string method, std::string url, const std::string& token, HttpProfile profile) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.profile = std::move(profile);
    return request;
}

// One HTTP exchange that is built first and sent later, at most once; its result is delivered
// once, from the answer, from a cancellation or from the effect's failure path, whichever is first.
class RenameExchange final : public std::enable_shared_from_this<RenameExchange> {
public:
    using Completion = std::function<void(ReadResult)>;

    RenameExchange(std::shared_ptr<HttpClient> http, HttpRequest request, Completion completion)
        : http_(std::move(http)), request_(std::move(request)), completion_(std::move(completion)) {}

    void resume() {
        {
            std::lock_guard guard(lock_);
            if (finished_ || started_) return;
            started_ = true;
        }
        run(shared_from_this());
    }

    void finish(ReadResult result) {
        Completion completion;
        {
            std::lock_guard guard(lock_);
            if (finished_) return;
            finished_ = true;
            completion = std::move(completion_);
        }
        // Outside the lock: a request in flight stops, and the completion may reenter.
        cancellation_->cancel();
        if (completion) completion(std::move(result));
    }

private:
    // Fire and forget: the frame keeps the exchange until the client answers.
    static QCoro::Task<> run(std::shared_ptr<RenameExchange> self) {
        HttpRequest request = std::exchange(self->request_, {});
        auto http = self->http_;
        const auto sent = co_await http->send(std::move(request), self->cancellation_);
        self->finish(classify(sent));
    }

    std::mutex lock_;
    std::shared_ptr<HttpClient> http_;
    HttpRequest request_;
    Completion completion_;
    std::shared_ptr<core::Cancellation> cancellation_ = std::make_shared<core::Cancellation>();
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace

std::string_view toString(NativeDeviceRenameError error) {
    switch (error) {
        case RenameError::invalidIdentity: return "invalidIdentity";
        case RenameError::unavailable: return "unavailable";
        case RenameError::changed: return "changed";
        case RenameError::invalidResponse: return "invalidResponse";
    }
    return "unknown";
}

struct PreparedDeviceRename::State {
    std::shared_ptr<HttpClient> http;
    core::Scheduler* mainQueue = nullptr;
    NativeDeviceRenameClient::Configuration configuration;
    std::thread::id thread;
    std::string documentName;
    std::string documentURL;
    std::string name;
    NativeRenameCredential credential;
    std::string updateTime;
    std::function<bool()> isCurrent;
    std::function<void()> onStart;
    std::function<void()> onCommitted;

    bool current() const { return isCurrent && isCurrent(); }

    // The echo of the write: the document, with its update time and the alias asked for.
    bool committed(const ReadResult& result) const {
        if (!result) return false;
        auto parsed = core::json::parseObject(result.value(), kAnswerLimits);
        if (!parsed) return false;
        const Value root = parsed.value().root();
        const auto documentName = root.find("name");
        const auto fields = root.find("fields");
        const auto updated = root.find("updateTime");
        return documentName && documentName->isString() && documentName->string() == this->documentName && updated &&
               NativeDeviceRenameClient::timestamp(*updated) && fields && fields->isObject() &&
               isStringAt(*fields, "alias", name);
    }
};

const std::string& PreparedDeviceRename::updateTime() const { return state_->updateTime; }

void PreparedDeviceRename::start(DeviceRenameFence& fence, std::shared_ptr<DeviceRenameCompletion> completion) const {
    auto state = state_;
    if (std::this_thread::get_id() != state->thread) refuse(RenameError::invalidIdentity);
    if (!state->current()) refuse(RenameError::invalidIdentity);
    const core::Clock& clock = state->mainQueue->clock();
    if (!isCredentialValid(state->credential, clock)) refuse(RenameError::invalidIdentity);

    // Only the alias and the time of the change, and only if the document is still the one read.
    const std::string url = state->documentURL + "?currentDocument.updateTime=" + queryText(state->updateTime) +
                            "&updateMask.fieldPaths=alias&updateMask.fieldPaths=updatedAt&mask.fieldPaths=alias";
    const auto updatedAt = core::formatIso8601Seconds(clock.wallMillis());
    if (!updatedAt) refuse(RenameError::invalidIdentity);
    core::json::Writer writer;
    writer.beginObject();
    writer.key("fields");
    writer.beginObject();
    writer.key("alias");
    writer.beginObject();
    writer.key("stringValue");
    writer.string(state->name);
    writer.endObject();
    writer.key("updatedAt");
    writer.beginObject();
    writer.key("timestampValue");
    writer.string(*updatedAt);
    writer.endObject();
    writer.endObject();
    writer.endObject();
    auto body = std::move(writer).result();
    if (!body) refuse(RenameError::invalidIdentity);

    HttpRequest request = documentRequest("PATCH", url, state->credential.token, state->configuration());
    request.body = std::move(*body);
    auto exchange = std::make_shared<RenameExchange>(
        state->http, std::move(request), [state, completion](ReadResult result) {
            const bool committed = state->committed(result);
            // Sealing always runs later on the main thread, never inside the caller's stack.
            state->mainQueue->post([state, completion, committed] {
                if (!completion) return;
                if (!committed) return completion->failed();
                if (state->current() && state->onCommitted) state->onCommitted();
                completion->completed();
            });
        });

    const auto checking = [state] {
        if (!state->current() ||
            state->credential.expiresAtWallMillis <=
                state->mainQueue->clock().wallMillis() + NativeDeviceRenameClient::kCredentialMargin.count())
            refuse(RenameError::invalidIdentity);
    };
    try {
        fence.step(checking, [&] {
            if (state->onStart) state->onStart();
            exchange->resume();
        });
    } catch (...) {
        // Nothing was sent; the completion learns the write is off.
        exchange->finish(core::unexpected(DeviceRenameFailure::cancellation()));
        throw;
    }
}

HttpProfile NativeDeviceRenameClient::secureConfiguration() {
    return HttpProfile::isolated(kTimeout, kMaxAnswerBytes, 200);
}

NativeDeviceRenameClient::NativeDeviceRenameClient(std::string projectId, std::string origin,
                                                   std::shared_ptr<HttpClient> http, core::Scheduler& mainQueue,
                                                   Configuration configuration)
    : projectId_(std::move(projectId)),
      origin_(std::move(origin)),
      http_(std::move(http)),
      mainQueue_(&mainQueue),
      configuration_(std::move(configuration)),
      thread_(std::this_thread::get_id()) {}

core::Expected<NativeDeviceRenameClient, NativeDeviceRenameError> NativeDeviceRenameClient::create(
    const std::string& projectId, const std::string& serviceURL, std::shared_ptr<HttpClient> http,
    core::Scheduler& mainQueue, Configuration configuration) {
    if (!isProjectId(projectId) || !http || !configuration) return core::unexpected(RenameError::invalidIdentity);
    const QUrl parsed(QString::fromStdString(serviceURL), QUrl::StrictMode);
    const QString path = parsed.path();
    const bool bareOrigin = parsed.isValid() && !parsed.host().isEmpty() && parsed.userInfo().isEmpty() &&
                            !parsed.hasQuery() && !parsed.hasFragment() &&
                            (path.isEmpty() || path == QLatin1String("/"));
    if (!bareOrigin || !isAllowedAddress(serviceURL, http->allowsLoopbackHttp()))
        return core::unexpected(RenameError::invalidIdentity);
    std::string origin =
        parsed.adjusted(QUrl::RemovePath | QUrl::StripTrailingSlash).toString(QUrl::FullyEncoded).toStdString();
    return NativeDeviceRenameClient(projectId, std::move(origin), std::move(http), mainQueue,
                                    std::move(configuration));
}

core::Expected<NativeDeviceRenameClient, NativeDeviceRenameError> NativeDeviceRenameClient::fromConfiguration(
    const config::Config& config, std::shared_ptr<HttpClient> http, core::Scheduler& mainQueue) {
    return create(config.firebaseProjectId(), config.documentServiceURL(), std::move(http), mainQueue);
}

std::string NativeDeviceRenameClient::documentName(std::string_view deviceId) const {
    return "projects/" + projectId_ + "/databases/(default)/documents/devices/" + std::string(deviceId);
}

std::optional<std::string> NativeDeviceRenameClient::timestamp(const Value& value) {
    if (!value.isString() || !isTimestampText(value.string())) return std::nullopt;
    return std::string(value.string());
}

QCoro::Task<core::Expected<PreparedDeviceRename, DeviceRenameFailure>> NativeDeviceRenameClient::prepare(
    std::string ownerId, std::string deviceId, std::string name, NativeRenameCredential credential,
    std::function<bool()> isCurrent, std::function<void()> onStart, std::function<void()> onCommitted,
    std::shared_ptr<core::Cancellation> cancellation) const {
    const auto fail = [](RenameError error) { return core::unexpected(DeviceRenameFailure::of(error)); };
    if (!isOwnerId(ownerId) || !isDeviceId(deviceId) || !isName(name) || !isCurrent || !isCurrent())
        co_return fail(RenameError::invalidIdentity);

    auto state = std::make_shared<PreparedDeviceRename::State>();
    state->http = http_;
    state->mainQueue = mainQueue_;
    state->configuration = configuration_;
    state->thread = thread_;
    state->documentName = documentName(deviceId);
    // Every segment encoded, though the rules above already leave nothing to encode.
    state->documentURL = origin_ + "/v1/projects/" + pathSegment(projectId_) + "/databases/" +
                         pathSegment("(default)") + "/documents/devices/" + pathSegment(deviceId);
    if (!isCredentialValid(credential, mainQueue_->clock())) co_return fail(RenameError::invalidIdentity);

    // Only the two fields that prove the document ours.
    HttpRequest request = documentRequest(
        "GET", state->documentURL + "?mask.fieldPaths=ownerUid&mask.fieldPaths=deviceId", credential.token,
        configuration_());
    if (cancellation && cancellation->isCancelled()) co_return core::unexpected(DeviceRenameFailure::cancellation());
    auto http = http_;
    const auto sent = co_await http->send(std::move(request), cancellation);
    const ReadResult read = classify(sent);
    if (!read) co_return core::unexpected(read.error());
    if (cancellation && cancellation->isCancelled()) co_return core::unexpected(DeviceRenameFailure::cancellation());
    if (!isCurrent()) co_return fail(RenameError::changed);

    auto parsed = core::json::parseObject(read.value(), kAnswerLimits);
    if (!parsed) co_return fail(RenameError::changed);
    const Value root = parsed.value().root();
    const auto foundName = root.find("name");
    const auto fields = root.find("fields");
    const auto updated = root.find("updateTime");
    const auto updateTime = updated ? timestamp(*updated) : std::nullopt;
    if (!foundName || !foundName->isString() || foundName->string() != state->documentName || !fields ||
        !fields->isObject() || !isStringAt(*fields, "ownerUid", ownerId) || !isStringAt(*fields, "deviceId", deviceId) ||
        !updateTime)
        co_return fail(RenameError::changed);

    state->name = std::move(name);
    state->credential = std::move(credential);
    state->updateTime = *updateTime;
    state->isCurrent = std::move(isCurrent);
    state->onStart = std::move(onStart);
    state->onCommitted = std::move(onCommitted);
    co_return PreparedDeviceRename(std::move(state));
}

}  // namespace vantorel::account
