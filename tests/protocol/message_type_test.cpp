#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "protocol/message_type.h"

namespace vantorel::protocol {
namespace {

struct Row {
    MessageType type;
    std::string_view wire;
    Direction direction;
};

// The 97 types in case order, as the protocol lists them.
const Row kRows[] = {
    {MessageType::register_, "REGISTER", Direction::out},
    {MessageType::sessionCreated, "SESSION_CREATED", Direction::in},
    {MessageType::heartbeat, "HEARTBEAT", Direction::none},
    {MessageType::humanPeerOffer, "HUMAN_PEER_OFFER", Direction::in},
    {MessageType::humanPeerAnswer, "HUMAN_PEER_ANSWER", Direction::none},
    {MessageType::humanPeerIce, "HUMAN_PEER_ICE", Direction::in},
    {MessageType::humanDesktopResult, "HUMAN_DESKTOP_RESULT", Direction::out},
    {MessageType::humanInputFrame, "HUMAN_INPUT_FRAME", Direction::in},
    {MessageType::humanInputFrameAck, "HUMAN_INPUT_FRAME_ACK", Direction::out},
    {MessageType::humanInputBind, "HUMAN_INPUT_BIND", Direction::in},
    {MessageType::humanInputUnbind, "HUMAN_INPUT_UNBIND", Direction::in},
    {MessageType::humanInputAck, "HUMAN_INPUT_ACK", Direction::out},
    {MessageType::capabilityLeaseInstall, "CAPABILITY_LEASE_INSTALL", Direction::in},
    {MessageType::capabilityLeaseRevoke, "CAPABILITY_LEASE_REVOKE", Direction::in},
    {MessageType::capabilityLeaseAck, "CAPABILITY_LEASE_ACK", Direction::out},
    {MessageType::nativeOperationExecute, "NATIVE_OPERATION_EXECUTE", Direction::in},
    {MessageType::nativeOperationQuery, "NATIVE_OPERATION_QUERY", Direction::in},
    {MessageType::nativeOperationReply, "NATIVE_OPERATION_REPLY", Direction::out},
    {MessageType::nativePowerWithdrawal, "NATIVE_POWER_WITHDRAWAL", Direction::in},
    {MessageType::nativePowerWithdrawalAck, "NATIVE_POWER_WITHDRAWAL_ACK", Direction::out},
    {MessageType::nativeAuthorityReady, "NATIVE_AUTHORITY_READY", Direction::out},
    {MessageType::webrtcOffer, "WEBRTC_OFFER", Direction::in},
    {MessageType::webrtcAnswer, "WEBRTC_ANSWER", Direction::out},
    {MessageType::webrtcIceCandidate, "WEBRTC_ICE_CANDIDATE", Direction::both},
    {MessageType::getWindows, "GET_WINDOWS", Direction::in},
    {MessageType::appsUpdated, "APPS_UPDATED", Direction::out},
    {MessageType::launchApp, "LAUNCH_APP", Direction::in},
    {MessageType::getInstalledApps, "GET_INSTALLED_APPS", Direction::in},
    {MessageType::installedAppsUpdated, "INSTALLED_APPS_UPDATED", Direction::out},
    {MessageType::getAppIcons, "GET_APP_ICONS", Direction::in},
    {MessageType::appIconsUpdated, "APP_ICONS_UPDATED", Direction::out},
    {MessageType::focusWindow, "FOCUS_WINDOW", Direction::in},
    {MessageType::focusApp, "FOCUS_APP", Direction::in},
    {MessageType::startStream, "START_STREAM", Direction::in},
    {MessageType::controllerChanged, "CONTROLLER_CHANGED", Direction::in},
    {MessageType::stopStream, "STOP_STREAM", Direction::in},
    {MessageType::inputClick, "INPUT_CLICK", Direction::in},
    {MessageType::inputMouseDown, "INPUT_MOUSE_DOWN", Direction::in},
    {MessageType::inputMouseMove, "INPUT_MOUSE_MOVE", Direction::in},
    {MessageType::inputMouseUp, "INPUT_MOUSE_UP", Direction::in},
    {MessageType::inputScroll, "INPUT_SCROLL", Direction::in},
    {MessageType::inputText, "INPUT_TEXT", Direction::in},
    {MessageType::inputKey, "INPUT_KEY", Direction::in},
    {MessageType::permissionsStatus, "PERMISSIONS_STATUS", Direction::out},
    {MessageType::agentReady, "AGENT_READY", Direction::out},
    {MessageType::permissionRequired, "PERMISSION_REQUIRED", Direction::out},
    {MessageType::actionResult, "ACTION_RESULT", Direction::out},
    {MessageType::keepAwakeSet, "KEEP_AWAKE_SET", Direction::in},
    {MessageType::keepAwakeStop, "KEEP_AWAKE_STOP", Direction::in},
    {MessageType::keepAwakeStatus, "KEEP_AWAKE_STATUS", Direction::in},
    {MessageType::lockScreen, "LOCK_SCREEN", Direction::in},
    {MessageType::volumeMute, "VOLUME_MUTE", Direction::in},
    {MessageType::volumeSet, "VOLUME_SET", Direction::in},
    {MessageType::volumeAdjust, "VOLUME_ADJUST", Direction::in},
    {MessageType::screenshot, "SCREENSHOT", Direction::in},
    {MessageType::mcpActivitySnapshot, "MCP_ACTIVITY_SNAPSHOT", Direction::in},
    {MessageType::chatAction, "CHAT_ACTION", Direction::in},
    {MessageType::screenshotRead, "SCREENSHOT_READ", Direction::in},
    {MessageType::screenshotWA, "SCREENSHOT_WA", Direction::in},
    {MessageType::systemStatus, "SYSTEM_STATUS", Direction::in},
    {MessageType::scheduleTask, "SCHEDULE_TASK", Direction::in},
    {MessageType::cancelTask, "CANCEL_TASK", Direction::in},
    {MessageType::listTasks, "LIST_TASKS", Direction::in},
    {MessageType::scheduledTaskTriggered, "SCHEDULED_TASK_TRIGGERED", Direction::out},
    {MessageType::getCursorPosition, "GET_CURSOR_POSITION", Direction::in},
    {MessageType::cursorPosition, "CURSOR_POSITION", Direction::out},
    {MessageType::deviceNotification, "DEVICE_NOTIFICATION", Direction::out},
    {MessageType::userSettingsUpdated, "USER_SETTINGS_UPDATED", Direction::in},
    {MessageType::searchFiles, "SEARCH_FILES", Direction::in},
    {MessageType::openFile, "OPEN_FILE", Direction::in},
    {MessageType::revealFile, "REVEAL_FILE", Direction::in},
    {MessageType::fileSearchResults, "FILE_SEARCH_RESULTS", Direction::out},
    {MessageType::readFileChunk, "READ_FILE_CHUNK", Direction::in},
    {MessageType::readFileMetadata, "READ_FILE_METADATA", Direction::in},
    {MessageType::getAuthorizedFolders, "GET_AUTHORIZED_FOLDERS", Direction::in},
    {MessageType::scopedFileAccess, "SCOPED_FILE_ACCESS", Direction::in},
    {MessageType::readFileData, "READ_FILE_DATA", Direction::in},
    {MessageType::fileTransferStart, "FILE_TRANSFER_START", Direction::out},
    {MessageType::fileTransferError, "FILE_TRANSFER_ERROR", Direction::out},
    {MessageType::fileTransferAck, "FILE_TRANSFER_ACK", Direction::none},
    {MessageType::cancelFileTransfer, "CANCEL_FILE_TRANSFER", Direction::in},
    {MessageType::getClipboard, "GET_CLIPBOARD", Direction::in},
    {MessageType::setClipboardText, "SET_CLIPBOARD_TEXT", Direction::in},
    {MessageType::clipboardSnapshot, "CLIPBOARD_SNAPSHOT", Direction::out},
    {MessageType::getClipboardHistory, "GET_CLIPBOARD_HISTORY", Direction::in},
    {MessageType::restoreClipboardItem, "RESTORE_CLIPBOARD_ITEM", Direction::in},
    {MessageType::clipboardHistoryResult, "CLIPBOARD_HISTORY_RESULT", Direction::out},
    {MessageType::pinClipboardItem, "PIN_CLIPBOARD_ITEM", Direction::in},
    {MessageType::resolveTarget, "RESOLVE_TARGET", Direction::in},
    {MessageType::deviceTelemetry, "DEVICE_TELEMETRY", Direction::out},
    {MessageType::deviceEvent, "DEVICE_EVENT", Direction::out},
    {MessageType::trackWorkflow, "TRACK_WORKFLOW", Direction::in},
    {MessageType::untrackWorkflow, "UNTRACK_WORKFLOW", Direction::in},
    {MessageType::updateWorkflow, "UPDATE_WORKFLOW", Direction::in},
    {MessageType::openAppAndCapture, "OPEN_APP_AND_CAPTURE", Direction::in},
    {MessageType::openFileAndCapture, "OPEN_FILE_AND_CAPTURE", Direction::in},
    {MessageType::revealFileAndCapture, "REVEAL_FILE_AND_CAPTURE", Direction::in},
};

TEST(MessageTypeTest, EveryWireNameRoundTripsInCaseOrder) {
    ASSERT_EQ(std::size(kRows), kMessageTypeCount);
    ASSERT_EQ(allMessageTypes().size(), kMessageTypeCount);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(std::string(row.wire));
        EXPECT_EQ(static_cast<std::size_t>(row.type), i);
        EXPECT_EQ(allMessageTypes()[i], row.type);
        EXPECT_EQ(wireName(row.type), row.wire);
        EXPECT_EQ(messageTypeFromWire(row.wire), row.type);
        EXPECT_EQ(direction(row.type), row.direction);
        EXPECT_TRUE(seen.insert(row.wire).second);
    }
}

TEST(MessageTypeTest, OnlyExactWireNamesAreTypes) {
    for (std::string_view text : {"register", "Heartbeat", "REGISTER ", " REGISTER", "", "Register", "SCREENSHOT_wa",
                                  "ACTION_RESULTS", "STREAM_STOPPED"}) {
        EXPECT_EQ(messageTypeFromWire(text), std::nullopt) << text;
    }
    const std::string withNul("REGISTER\0", 9);
    EXPECT_EQ(messageTypeFromWire(withNul), std::nullopt);
}

TEST(MessageTypeTest, AnswerTable) {
    using V = std::vector<MessageType>;
    auto answers = [](MessageType t) {
        auto s = answeredWith(t);
        return V(s.begin(), s.end());
    };
    EXPECT_EQ(answers(MessageType::register_), V{MessageType::sessionCreated});
    EXPECT_EQ(answers(MessageType::sessionCreated), V{MessageType::nativeAuthorityReady});
    EXPECT_EQ(answers(MessageType::webrtcOffer), (V{MessageType::webrtcAnswer, MessageType::permissionsStatus,
                                                    MessageType::agentReady, MessageType::appsUpdated}));
    EXPECT_EQ(answers(MessageType::getWindows), V{MessageType::appsUpdated});
    EXPECT_EQ(answers(MessageType::getCursorPosition), V{MessageType::cursorPosition});
    EXPECT_EQ(answers(MessageType::readFileData), (V{MessageType::fileTransferStart, MessageType::fileTransferError}));
    EXPECT_EQ(answers(MessageType::getClipboardHistory), V{MessageType::clipboardHistoryResult});
    for (MessageType input : {MessageType::inputClick, MessageType::inputMouseDown, MessageType::inputMouseMove,
                              MessageType::inputMouseUp, MessageType::inputScroll, MessageType::inputText,
                              MessageType::inputKey}) {
        EXPECT_EQ(answers(input), (V{MessageType::actionResult, MessageType::permissionRequired}));
    }
    // No reply at all.
    for (MessageType t : {MessageType::heartbeat, MessageType::webrtcIceCandidate, MessageType::controllerChanged,
                          MessageType::mcpActivitySnapshot, MessageType::userSettingsUpdated,
                          MessageType::cancelFileTransfer, MessageType::fileTransferAck, MessageType::actionResult}) {
        EXPECT_TRUE(answers(t).empty()) << wireName(t);
    }
    // Every answer the agent sends is a type it sends.
    for (MessageType t : allMessageTypes()) {
        if (t == MessageType::register_) continue;
        for (MessageType a : answeredWith(t)) {
            EXPECT_TRUE(direction(a) == Direction::out || direction(a) == Direction::both) << wireName(t);
        }
    }
}

TEST(MessageTypeTest, AnswersCarryTheRequestIdExceptTheListedOnes) {
    EXPECT_TRUE(answerCarriesRequestId(MessageType::getWindows, MessageType::appsUpdated));
    EXPECT_TRUE(answerCarriesRequestId(MessageType::launchApp, MessageType::actionResult));
    EXPECT_TRUE(answerCarriesRequestId(MessageType::readFileData, MessageType::fileTransferError));
    EXPECT_FALSE(answerCarriesRequestId(MessageType::sessionCreated, MessageType::nativeAuthorityReady));
    EXPECT_FALSE(answerCarriesRequestId(MessageType::humanInputFrame, MessageType::humanInputFrameAck));
    EXPECT_FALSE(answerCarriesRequestId(MessageType::inputClick, MessageType::permissionRequired));
    for (MessageType a : answeredWith(MessageType::webrtcOffer)) {
        EXPECT_FALSE(answerCarriesRequestId(MessageType::webrtcOffer, a)) << wireName(a);
    }
}

TEST(MessageTypeTest, SourceRoles) {
    EXPECT_EQ(wireName(SourceRole::browser), "browser");
    EXPECT_EQ(wireName(SourceRole::agent), "agent");
    EXPECT_EQ(wireName(SourceRole::server), "server");
    for (SourceRole r : {SourceRole::browser, SourceRole::agent, SourceRole::server}) {
        EXPECT_EQ(sourceRoleFromWire(wireName(r)), r);
    }
    EXPECT_EQ(sourceRoleFromWire("Agent"), std::nullopt);
    EXPECT_EQ(sourceRoleFromWire("viewer"), std::nullopt);
}

}  // namespace
}  // namespace vantorel::protocol
