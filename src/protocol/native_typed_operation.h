#pragma once
// The closed set of typed operations and the one strict decoder of their parameters. Every
// place that trusts parameters (dispatch, effect fence, supervised jobs, power settings) asks
// decode() and gets the same answer for the same text: it is a pure function of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.h"

namespace vantorel::protocol {

enum class NativeParametersError : std::uint8_t {
    // Any rule of the schema, an unknown action, oversize text, a non-object top level, a
    // non-scalar value, a duplicated key or a credential-looking string. The dispatcher answers
    // it as NativeDispatchError::invalidArguments.
    invalidArguments,
    // The text is not JSON at all: the reader's own error, passed on as such.
    malformedJson,
};

std::string_view toString(NativeParametersError error);

// Names a file ticket of the current scoped-file connection.
struct NativeScopedFileActionProof {
    std::string fileId;
    std::string expectedVersion;
    std::string connectionId;
    std::string scopeFingerprint;
    bool operator==(const NativeScopedFileActionProof&) const = default;
};

struct NativeTypedOperation {
    // The payloads, in case order (the variant index is the case number).
    struct Focus {
        std::string windowId;  // decimal digits of an unsigned 32-bit number, as sent
        bool operator==(const Focus&) const = default;
    };
    struct OpenApp {
        std::string bundleId;
        bool operator==(const OpenApp&) const = default;
    };
    struct OpenFile {
        std::string fileId;
        std::string expectedVersion;
        bool operator==(const OpenFile&) const = default;
    };
    struct RevealFile {
        std::string fileId;
        std::string expectedVersion;
        bool operator==(const RevealFile&) const = default;
    };
    struct ScopedFile {
        bool open = false;  // false: reveal
        NativeScopedFileActionProof proof;
        bool operator==(const ScopedFile&) const = default;
    };
    struct SetClipboard {
        std::string text;
        bool operator==(const SetClipboard&) const = default;
    };
    struct DeleteClipboard {
        std::int64_t itemId = 0;
        bool operator==(const DeleteClipboard&) const = default;
    };
    struct RestoreClipboard {
        std::int64_t itemId = 0;
        std::string expectedVersion;
        std::string mode;
        bool operator==(const RestoreClipboard&) const = default;
    };
    struct PinClipboard {
        std::int64_t itemId = 0;
        std::string expectedVersion;
        bool pinned = false;
        bool operator==(const PinClipboard&) const = default;
    };
    struct KeepAwake {
        bool enabled = false;
        std::optional<std::int64_t> minutes;  // "durationMinutes"
        std::optional<bool> clamshell;
        std::optional<bool> display;        // "preventDisplaySleep"
        std::optional<bool> dim;            // "dimWhenIdle"
        std::optional<std::int64_t> idle;   // "dimIdleThresholdSeconds"
        bool operator==(const KeepAwake&) const = default;
    };
    struct HumanPower {
        std::string command;  // "replace", "extend", "stop" or "preferences"
        std::string expectedVersion;
        std::optional<std::int64_t> minutes;
        std::optional<bool> clamshell;
        std::optional<bool> display;
        std::optional<bool> dim;
        std::optional<std::int64_t> idle;
        bool operator==(const HumanPower&) const = default;
    };
    struct Audio {
        std::optional<std::int64_t> volume;
        std::optional<bool> mute;
        bool operator==(const Audio&) const = default;
    };
    struct SubmitJob {
        std::int64_t minutes = 0;  // "delayMinutes"
        std::string hint;
        std::optional<std::string> app;  // "appName"
        bool operator==(const SubmitJob&) const = default;
    };
    struct CancelJob {
        std::string taskId;  // the UUID in upper-case canonical text, whatever case was sent
        bool operator==(const CancelJob&) const = default;
    };
    struct Rename {
        std::string name;
        bool operator==(const Rename&) const = default;
    };
    struct WorkflowTrack {
        std::string sessionId;
        std::string expectedVersion;
        bool tracked = false;
        bool operator==(const WorkflowTrack&) const = default;
    };
    struct WorkflowUpdate {
        std::string sessionId;
        std::string expectedVersion;
        std::optional<std::string> name;
        std::optional<std::string> description;
        std::optional<std::string> kind;
        bool operator==(const WorkflowUpdate&) const = default;
    };
    struct WorkflowConfigure {
        std::string sessionId;
        std::string expectedVersion;
        std::optional<std::string> windowFingerprint;
        std::optional<bool> tracked;
        std::optional<std::string> name;
        std::optional<std::string> description;
        std::optional<std::string> kind;
        bool operator==(const WorkflowConfigure&) const = default;
    };
    struct LockScreen {
        bool operator==(const LockScreen&) const = default;
    };
    struct ClearClipboard {
        bool operator==(const ClearClipboard&) const = default;
    };

    enum class Kind : std::uint8_t {
        focus,
        openApp,
        openFile,
        revealFile,
        scopedFile,
        setClipboard,
        deleteClipboard,
        restoreClipboard,
        pinClipboard,
        keepAwake,
        humanPower,
        audio,
        submitJob,
        cancelJob,
        rename,
        workflowTrack,
        workflowUpdate,
        workflowConfigure,
        lockScreen,
        clearClipboard,
    };

    using Payload = std::variant<Focus, OpenApp, OpenFile, RevealFile, ScopedFile, SetClipboard, DeleteClipboard,
                                 RestoreClipboard, PinClipboard, KeepAwake, HumanPower, Audio, SubmitJob, CancelJob,
                                 Rename, WorkflowTrack, WorkflowUpdate, WorkflowConfigure, LockScreen, ClearClipboard>;

    Payload payload;

    Kind kind() const { return static_cast<Kind>(payload.index()); }

    // Same case, equal payloads field by field.
    bool operator==(const NativeTypedOperation&) const = default;

    // The one operation that `action` (exact, case-sensitive) and the parameters text name.
    // No I/O, no state; callable from any thread.
    static core::Expected<NativeTypedOperation, NativeParametersError> decode(std::string_view action,
                                                                             std::string_view json);
};

std::string_view toString(NativeTypedOperation::Kind kind);

// The largest parameters text decode() reads, in bytes of UTF-8.
inline constexpr std::size_t kNativeParametersMaxBytes = 50'000;

}  // namespace vantorel::protocol
