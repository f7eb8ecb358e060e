#include "protocol/message_type.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/json.h"

namespace vantorel::protocol {
namespace {

using T = MessageType;

struct TypeInfo {
    std::string_view wire;
    Direction direction;
    std::array<MessageType, 4> answers;
    std::size_t answerCount;
};

// One row per case, in case order.
constexpr TypeInfo kTypes[] = {
    {"REGISTER", Direction::out, {T::sessionCreated}, 1},
    {"SESSION_CREATED", Direction::in, {T::nativeAuthorityReady}, 1},
    {"HEARTBEAT", Direction::none, {}, 0},
    {"HUMAN_PEER_OFFER", Direction::in, {}, 0},
    {"HUMAN_PEER_ANSWER", Direction::none, {}, 0},
    {"HUMAN_PEER_ICE", Direction::in, {}, 0},
    {"HUMAN_DESKTOP_RESULT", Direction::out, {}, 0},
    {"HUMAN_INPUT_FRAME", Direction::in, {T::humanInputFrameAck}, 1},
    {"HUMAN_INPUT_FRAME_ACK", Direction::out, {}, 0},
    {"HUMAN_INPUT_BIND", Direction::in, {T::humanInputAck}, 1},
    {"HUMAN_INPUT_UNBIND", Direction::in, {T::humanInputAck}, 1},
    {"HUMAN_INPUT_ACK", Direction::out, {}, 0},
    {"CAPABILITY_LEASE_INSTALL", Direction::in, {T::capabilityLeaseAck}, 1},
    {"CAPABILITY_LEASE_REVOKE", Direction::in, {T::capabilityLeaseAck}, 1},
    {"CAPABILITY_LEASE_ACK", Direction::out, {}, 0},
    {"NATIVE_OPERATION_EXECUTE", Direction::in, {T::nativeOperationReply}, 1},
    {"NATIVE_OPERATION_QUERY", Direction::in, {T::nativeOperationReply}, 1},
    {"NATIVE_OPERATION_REPLY", Direction::out, {}, 0},
    {"NATIVE_POWER_WITHDRAWAL", Direction::in, {T::nativePowerWithdrawalAck}, 1},
    {"NATIVE_POWER_WITHDRAWAL_ACK", Direction::out, {}, 0},
    {"NATIVE_AUTHORITY_READY", Direction::out, {}, 0},
    {"WEBRTC_OFFER", Direction::in, {T::webrtcAnswer, T::permissionsStatus, T::agentReady, T::appsUpdated}, 4},
    {"WEBRTC_ANSWER", Direction::out, {}, 0},
    {"WEBRTC_ICE_CANDIDATE", Direction::both, {}, 0},
    {"GET_WINDOWS", Direction::in, {T::appsUpdated}, 1},
    {"APPS_UPDATED", Direction::out, {}, 0},
    {"LAUNCH_APP", Direction::in, {T::actionResult}, 1},
    {"GET_INSTALLED_APPS", Direction::in, {T::installedAppsUpdated}, 1},
    {"INSTALLED_APPS_UPDATED", Direction::out, {}, 0},
    {"GET_APP_ICONS", Direction::in, {T::appIconsUpdated}, 1},
    {"APP_ICONS_UPDATED", Direction::out, {}, 0},
    {"FOCUS_WINDOW", Direction::in, {T::actionResult}, 1},
    {"FOCUS_APP", Direction::in, {T::actionResult}, 1},
    {"START_STREAM", Direction::in, {T::actionResult}, 1},
    {"CONTROLLER_CHANGED", Direction::in, {}, 0},
    {"STOP_STREAM", Direction::in, {T::actionResult}, 1},
    {"INPUT_CLICK", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"INPUT_MOUSE_DOWN", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"INPUT_MOUSE_MOVE", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"INPUT_MOUSE_UP", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"INPUT_SCROLL", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"INPUT_TEXT", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"INPUT_KEY", Direction::in, {T::actionResult, T::permissionRequired}, 2},
    {"PERMISSIONS_STATUS", Direction::out, {}, 0},
    {"AGENT_READY", Direction::out, {}, 0},
    {"PERMISSION_REQUIRED", Direction::out, {}, 0},
    {"ACTION_RESULT", Direction::out, {}, 0},
    {"KEEP_AWAKE_SET", Direction::in, {T::actionResult}, 1},
    {"KEEP_AWAKE_STOP", Direction::in, {T::actionResult}, 1},
    {"KEEP_AWAKE_STATUS", Direction::in, {T::actionResult}, 1},
    {"LOCK_SCREEN", Direction::in, {T::actionResult}, 1},
    {"VOLUME_MUTE", Direction::in, {T::actionResult}, 1},
    {"VOLUME_SET", Direction::in, {T::actionResult}, 1},
    {"VOLUME_ADJUST", Direction::in, {T::actionResult}, 1},
    {"SCREENSHOT", Direction::in, {T::actionResult}, 1},
    {"MCP_ACTIVITY_SNAPSHOT", Direction::in, {}, 0},
    {"CHAT_ACTION", Direction::in, {T::actionResult}, 1},
    {"SCREENSHOT_READ", Direction::in, {T::actionResult}, 1},
    {"SCREENSHOT_WA", Direction::in, {T::actionResult}, 1},
    {"SYSTEM_STATUS", Direction::in, {T::actionResult}, 1},
    {"SCHEDULE_TASK", Direction::in, {T::actionResult}, 1},
    {"CANCEL_TASK", Direction::in, {T::actionResult}, 1},
    {"LIST_TASKS", Direction::in, {T::actionResult}, 1},
    {"SCHEDULED_TASK_TRIGGERED", Direction::out, {}, 0},
    {"GET_CURSOR_POSITION", Direction::in, {T::cursorPosition}, 1},
    {"CURSOR_POSITION", Direction::out, {}, 0},
    {"DEVICE_NOTIFICATION", Direction::out, {}, 0},
    {"USER_SETTINGS_UPDATED", Direction::in, {}, 0},
    {"SEARCH_FILES", Direction::in, {T::fileSearchResults}, 1},
    {"OPEN_FILE", Direction::in, {T::actionResult}, 1},
    {"REVEAL_FILE", Direction::in, {T::actionResult}, 1},
    {"FILE_SEARCH_RESULTS", Direction::out, {}, 0},
    {"READ_FILE_CHUNK", Direction::in, {T::actionResult}, 1},
    {"READ_FILE_METADATA", Direction::in, {T::actionResult}, 1},
    {"GET_AUTHORIZED_FOLDERS", Direction::in, {T::actionResult}, 1},
    {"SCOPED_FILE_ACCESS", Direction::in, {T::actionResult}, 1},
    {"READ_FILE_DATA", Direction::in, {T::fileTransferStart, T::fileTransferError}, 2},
    {"FILE_TRANSFER_START", Direction::out, {}, 0},
    {"FILE_TRANSFER_ERROR", Direction::out, {}, 0},
    {"FILE_TRANSFER_ACK", Direction::none, {}, 0},
    {"CANCEL_FILE_TRANSFER", Direction::in, {}, 0},
    {"GET_CLIPBOARD", Direction::in, {T::clipboardSnapshot}, 1},
    {"SET_CLIPBOARD_TEXT", Direction::in, {T::actionResult}, 1},
    {"CLIPBOARD_SNAPSHOT", Direction::out, {}, 0},
    {"GET_CLIPBOARD_HISTORY", Direction::in, {T::clipboardHistoryResult}, 1},
    {"RESTORE_CLIPBOARD_ITEM", Direction::in, {T::actionResult}, 1},
    {"CLIPBOARD_HISTORY_RESULT", Direction::out, {}, 0},
    {"PIN_CLIPBOARD_ITEM", Direction::in, {T::actionResult}, 1},
    {"RESOLVE_TARGET", Direction::in, {T::actionResult}, 1},
    {"DEVICE_TELEMETRY", Direction::out, {}, 0},
    {"DEVICE_EVENT", Direction::out, {}, 0},
    {"TRACK_WORKFLOW", Direction::in, {T::actionResult}, 1},
    {"UNTRACK_WORKFLOW", Direction::in, {T::actionResult}, 1},
    {"UPDATE_WORKFLOW", Direction::in, {T::actionResult}, 1},
    {"OPEN_APP_AND_CAPTURE", Direction::in, {T::actionResult}, 1},
    {"OPEN_FILE_AND_CAPTURE", Direction::in, {T::actionResult}, 1},
    {"REVEAL_FILE_AND_CAPTURE", Direction::in, {T::actionResult}, 1},
};
static_assert(std::size(kTypes) == kMessageTypeCount);

// Every inbound frame looks its type up: an open-addressed table keyed by a hash of the name's
// first and last eight bytes and its length (names share long prefixes and suffixes, rarely both),
// built at compile time, answers with one multiplication and usually one comparison.
constexpr std::size_t kCellBits = 8;

// `count` (at most 8) bytes of `text` from `at`, little-endian.
constexpr std::uint64_t bytesAt(std::string_view text, std::size_t at, std::size_t count) {
    std::uint64_t word = 0;
    if (std::is_constant_evaluated()) {
        for (std::size_t i = 0; i < count; ++i) {
            word |= std::uint64_t(static_cast<unsigned char>(text[at + i])) << (8 * i);
        }
    } else if (count == 8) {
        std::memcpy(&word, text.data() + at, 8);
    } else {
        std::uint32_t half;
        std::memcpy(&half, text.data() + at, 4);
        word = half;
    }
    return word;
}

constexpr std::size_t hashWire(std::string_view text) {
    const std::size_t n = text.size();
    std::uint64_t first = 0, last = 0;
    if (n >= 8) {
        first = bytesAt(text, 0, 8);
        last = bytesAt(text, n - 8, 8);
    } else if (n >= 4) {
        first = bytesAt(text, 0, 4);
        last = bytesAt(text, n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) first = first << 8 | static_cast<unsigned char>(text[i]);
    }
    const std::uint64_t mixed = (first ^ (last << 29 | last >> 35) ^ n) * 0xC4CE'B9FE'1A85'EC53ull;
    return static_cast<std::size_t>(mixed >> (64 - kCellBits));
}

struct ByWire {
    static constexpr std::size_t kCells = std::size_t{1} << kCellBits;  // well above the 97 names
    std::array<std::uint8_t, kCells> cells{};  // 0 = empty, otherwise the case index + 1
    std::size_t longest = 0;
    std::size_t longestProbe = 0;  // cells looked at past the first, at most
    constexpr ByWire() {
        for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
            std::size_t s = hashWire(kTypes[i].wire);
            for (std::size_t probe = 0; cells[s] != 0; ++probe) {
                s = (s + 1) & (kCells - 1);
                longestProbe = std::max(longestProbe, probe + 1);
            }
            cells[s] = static_cast<std::uint8_t>(i + 1);
            longest = std::max(longest, kTypes[i].wire.size());
        }
    }
};
constexpr ByWire kByWire;
static_assert(kByWire.longestProbe <= 2, "names that hash alike: choose another multiplier");

constexpr std::array<MessageType, kMessageTypeCount> makeAll() {
    std::array<MessageType, kMessageTypeCount> all{};
    for (std::size_t i = 0; i < kMessageTypeCount; ++i) all[i] = static_cast<MessageType>(i);
    return all;
}
constexpr auto kAll = makeAll();

const TypeInfo& info(MessageType type) { return kTypes[static_cast<std::size_t>(type)]; }

constexpr std::string_view kRoles[] = {"browser", "agent", "server"};

}  // namespace

std::string_view wireName(MessageType type) { return info(type).wire; }

std::optional<MessageType> messageTypeFromWire(std::string_view text) {
    if (text.size() > kByWire.longest) return std::nullopt;
    for (std::size_t s = hashWire(text); kByWire.cells[s] != 0; s = (s + 1) & (ByWire::kCells - 1)) {
        const std::size_t i = kByWire.cells[s] - 1u;
        if (core::json::sameName(kTypes[i].wire, text)) return static_cast<MessageType>(i);
    }
    return std::nullopt;
}

Direction direction(MessageType type) { return info(type).direction; }

std::span<const MessageType> answeredWith(MessageType type) {
    const auto& i = info(type);
    return {i.answers.data(), i.answerCount};
}

bool answerCarriesRequestId(MessageType request, MessageType answer) {
    if (request == MessageType::webrtcOffer) return false;
    switch (answer) {
        case MessageType::nativeAuthorityReady:
        case MessageType::webrtcAnswer:
        case MessageType::humanInputFrameAck:
        case MessageType::permissionRequired:
            return false;
        default:
            return true;
    }
}

std::span<const MessageType> allMessageTypes() { return kAll; }

std::string_view wireName(SourceRole role) { return kRoles[static_cast<std::size_t>(role)]; }

std::optional<SourceRole> sourceRoleFromWire(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kRoles); ++i) {
        if (core::json::sameName(kRoles[i], text)) return static_cast<SourceRole>(i);
    }
    return std::nullopt;
}

}  // namespace vantorel::protocol
