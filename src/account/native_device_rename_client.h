#pragma once
// Changes this device's alias in its device document of the cloud document service. Preparation
// reads the document (masked to owner and device) and proves it is the signed-in owner's and this
// device's; the effect then writes only the alias, on condition that the document still has the
// update time that was read. The write is sent at most once, inside the operation's fence, and its
// outcome is sealed later through the operation's completion: succeeded on a matching echo,
// uncertain otherwise. Main thread only; logs nothing (callers record the outcome).
//
// This area sits below the typed operations, so the fence and the completion are reached through
// the two small interfaces below; the operations area binds them to its own types.

#include <QCoroTask>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/http_client.h"
#include "core/expected.h"
#include "core/failure.h"

namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class Cancellation;
class Scheduler;
namespace json {
class Value;
}
}  // namespace vantorel::core

namespace vantorel::account {

enum class NativeDeviceRenameError {
    // An identifier, the name or the credential breaks its rule, or the operation stopped being
    // current before the write.
    invalidIdentity,
    // Transport failure, time-out, redirection or any status but 200.
    unavailable,
    // The operation stopped being current during the read, or the document is not ours.
    changed,
    // The answer grew past the size limit.
    invalidResponse,
};

std::string_view toString(NativeDeviceRenameError error);

// Thrown by the effect, which runs inside the fence's step.
using NativeDeviceRenameFailure = core::NativeFailure<NativeDeviceRenameError>;

// How a preparation ends without a prepared rename: one of our errors, or the caller's cancellation.
struct DeviceRenameFailure {
    bool cancelled = false;
    NativeDeviceRenameError error = NativeDeviceRenameError::invalidIdentity;

    static DeviceRenameFailure of(NativeDeviceRenameError e) { return {false, e}; }
    static DeviceRenameFailure cancellation() { return {true, NativeDeviceRenameError::invalidIdentity}; }
    bool is(NativeDeviceRenameError e) const { return !cancelled && error == e; }
    bool operator==(const DeviceRenameFailure&) const = default;
};

// The bearer ID token of the sign-in and when it expires.
struct NativeRenameCredential {
    std::string token;
    int64_t expiresAtWallMillis = 0;
};

// The operation's fence as the effect uses it.
class DeviceRenameFence {
public:
    virtual ~DeviceRenameFence() = default;
    // Proves the fence (thread, still open, the creator's check) around `checking`, marks the
    // effect begun and runs `body`. Throws the error of the first step that fails; then `body`
    // has not run.
    virtual void step(const std::function<void()>& checking, const std::function<void()>& body) = 0;
};

// The operation's completion: the first outcome counts. Called on the main thread.
class DeviceRenameCompletion {
public:
    virtual ~DeviceRenameCompletion() = default;
    virtual void completed() = 0;
    // The alias may or may not have changed.
    virtual void failed() = 0;
};

class NativeDeviceRenameClient;

// A document read and proven, its update time kept; nothing written yet.
class PreparedDeviceRename {
public:
    // Main thread, inside the operation's fence. Returns once the write has been sent (the
    // operation is accepted, with no reference); its outcome reaches `completion` later, on the
    // main thread. Throws NativeDeviceRenameFailure(invalidIdentity) when called off the main
    // thread, when the operation is no longer current or the credential no longer valid; the
    // fence's errors pass through unchanged. Whenever it throws, nothing has been sent.
    void start(DeviceRenameFence& fence, std::shared_ptr<DeviceRenameCompletion> completion) const;

    // The document's update time as read; the write is conditional on it.
    const std::string& updateTime() const;

    struct State;

private:
    friend class NativeDeviceRenameClient;
    explicit PreparedDeviceRename(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

class NativeDeviceRenameClient final {
public:
    static constexpr std::chrono::milliseconds kTimeout{8'000};
    static constexpr std::size_t kMaxAnswerBytes = 8'192;
    static constexpr std::size_t kMaxNameUnits = 80;
    static constexpr std::size_t kMaxOwnerUnits = 128;
    static constexpr std::size_t kMaxTokenBytes = 16'384;
    // A credential must stay valid longer than this from now.
    static constexpr std::chrono::milliseconds kCredentialMargin{2'000};

    // Called once per request.
    using Configuration = std::function<HttpProfile()>;
    // One exchange kept apart: 8 s in all, at most 8192 bytes, no redirection, only 200 read.
    static HttpProfile secureConfiguration();

    // Fails with `invalidIdentity` when the project identifier breaks its rule, or `serviceURL` is
    // not a bare https origin (plain http to loopback when the HTTP client allows it). The
    // scheduler is the main thread's; its clock is the client's clock. Binds the client to the
    // calling thread.
    static core::Expected<NativeDeviceRenameClient, NativeDeviceRenameError> create(
        const std::string& projectId, const std::string& serviceURL, std::shared_ptr<HttpClient> http,
        core::Scheduler& mainQueue, Configuration configuration = secureConfiguration);
    // FIREBASE_PROJECT_ID and DOCUMENT_SERVICE_URL.
    static core::Expected<NativeDeviceRenameClient, NativeDeviceRenameError> fromConfiguration(
        const config::Config& config, std::shared_ptr<HttpClient> http, core::Scheduler& mainQueue);

    const std::string& projectId() const { return projectId_; }
    // "projects/<project>/databases/(default)/documents/devices/<device>".
    std::string documentName(std::string_view deviceId) const;

    // Checks the inputs, reads the device document and proves it. `isCurrent`, `onStart` and
    // `onCommitted` run on the main thread: `onStart` when the write is about to be sent,
    // `onCommitted` when the echo matched and the operation is still current. The client may be
    // dropped once this returns; the prepared rename keeps what it needs.
    QCoro::Task<core::Expected<PreparedDeviceRename, DeviceRenameFailure>> prepare(
        std::string ownerId, std::string deviceId, std::string name, NativeRenameCredential credential,
        std::function<bool()> isCurrent, std::function<void()> onStart, std::function<void()> onCommitted,
        std::shared_ptr<core::Cancellation> cancellation = nullptr) const;

    // The value as document timestamp text (at most 40 bytes, "YYYY-MM-DDTHH:MM:SS[.1-9 digits]Z").
    static std::optional<std::string> timestamp(const core::json::Value& value);

private:
    NativeDeviceRenameClient(std::string projectId, std::string origin, std::shared_ptr<HttpClient> http,
                             core::Scheduler& mainQueue, Configuration configuration);

    std::string projectId_;
    std::string origin_;  // scheme and authority, no trailing "/"
    std::shared_ptr<HttpClient> http_;
    core::Scheduler* mainQueue_;
    Configuration configuration_;
    std::thread::id thread_;
};

}  // namespace vantorel::account
