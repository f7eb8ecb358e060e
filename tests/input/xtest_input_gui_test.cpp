// Remote input posted through XTest on the Xvfb the test runner starts, as a small X client that
// holds the focus with a full-screen window receives it.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "input/input_service.h"
#include "input/native_remote_input.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"
#include "x_event_recorder.h"

namespace {

using namespace std::chrono_literals;
using vantorel::core::ManualScheduler;
using vantorel::input::InputResult;
using vantorel::input::InputService;
using vantorel::input::NativeRemoteInput;
using vantorel::protocol::MouseButton;
using vantorel::testing::XEventRecorder;
using namespace vantorel::platform;
using Lines = std::vector<std::string>;

std::string runnerDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

Lines only(const Lines& lines, const std::string& prefix) {
    Lines out;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
}

class XTestInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (runnerDisplay().empty()) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
        display = std::make_shared<XDisplay>(runnerDisplay());
        recorder = std::make_unique<XEventRecorder>(runnerDisplay());
        ASSERT_TRUE(recorder->ready());
        poster = std::make_unique<XTestEventPoster>(display);
        trust = std::make_unique<LinuxAccessibilityTrust>(display);
        displays = std::make_unique<LinuxDisplayList>(display);
        service = std::make_unique<InputService>(scheduler, *poster, *trust, *displays);
        // Start from a known place with nothing pressed.
        ASSERT_EQ(service->handleMouseMove({0.0, 0.0, std::nullopt}).status, InputResult::Status::dispatched);
        received();
    }

    void TearDown() override {
        service.reset();
        poster.reset();
    }

    // What the recorder received of everything posted so far.
    Lines received() {
        // A round trip: the server has handled every posted event.
        xcb_connection_t* c = display->connection()->get();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return recorder->take();
    }

    ManualScheduler scheduler;
    std::shared_ptr<XDisplay> display;
    std::unique_ptr<XEventRecorder> recorder;
    std::unique_ptr<XTestEventPoster> poster;
    std::unique_ptr<LinuxAccessibilityTrust> trust;
    std::unique_ptr<LinuxDisplayList> displays;
    std::unique_ptr<InputService> service;
};

TEST_F(XTestInput, ChordWithMetaAndShiftIsSuperAndShiftAroundTheKey) {
    service->handleKey({"c", {"meta", "shift"}});
    EXPECT_EQ(received(), (Lines{"Super_L↓", "Shift_L↓", "c↓"}));
    scheduler.advance(InputService::kChordPause);
    EXPECT_EQ(received(), (Lines{"c↑", "Shift_L↑", "Super_L↑"}));
}

TEST_F(XTestInput, EveryKeyOfTheKeyTableArrivesAsItsKeysym) {
    const char* names[] = {"Enter", "Return", "Backspace", "Delete", "ForwardDelete", "Tab", "Escape", "Space", " ",
                           "ArrowLeft", "ArrowRight", "ArrowDown", "ArrowUp", "F1", "F2", "F3", "F4", "F5", "F6", "F7",
                           "F8", "F9", "F10", "F11", "F12", "Home", "End", "PageUp", "PageDown", "/", ".", ",", "-",
                           "=", "[", "]", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
                           "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "0", "1", "2", "3", "4", "5", "6",
                           "7", "8", "9"};
    ASSERT_EQ(std::size(names), 72u);
    for (const char* name : names) {
        const auto code = InputService::virtualKeyCode(name);
        ASSERT_TRUE(code.has_value()) << name;
        const auto keysym = XTestEventPoster::keysymFor(*code);
        ASSERT_TRUE(keysym.has_value()) << name;
        service->handleKey({name, {}});
        scheduler.advance(InputService::kChordPause);
        const std::string expected = XEventRecorder::keysymName(*keysym);
        EXPECT_EQ(received(), (Lines{expected + "↓", expected + "↑"})) << name;
    }
}

TEST_F(XTestInput, DoubleClickGivesTwoButtonOnePairs) {
    service->handleClick({0.5, 0.5, MouseButton::left, 2, std::nullopt});
    const Lines lines = received();
    EXPECT_EQ(only(lines, "button"), (Lines{"button1↓", "button1↑", "button1↓", "button1↑"}));
    EXPECT_EQ(only(lines, "motion"), (Lines{"motion 960,540"}));
}

TEST_F(XTestInput, MoveWhileDownCarriesTheButtonState) {
    service->handleMouseDown({0.25, 0.25, MouseButton::left, std::nullopt});
    service->handleMouseMove({0.5, 0.5, std::nullopt});
    service->handleMouseUp({0.5, 0.5, MouseButton::left, std::nullopt});
    const Lines lines = received();
    // The release goes to its point too, so a second motion there may come before it.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "motion 480,270");
    EXPECT_EQ(lines[1], "button1↓");
    EXPECT_EQ(lines[2], "motion 960,540 Button1");
    EXPECT_EQ(lines.back(), "button1↑");
    EXPECT_EQ(only(lines, "button"), (Lines{"button1↓", "button1↑"}));
}

TEST_F(XTestInput, ScrollDownGivesWheelDownClicksOnlyAndASmallDeltaNothing) {
    service->handleScroll({0, 120, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(received(), (Lines{"button5↓", "button5↑", "button5↓", "button5↑"}));
    service->handleScroll({0.4, 0, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(received().empty());
}

TEST_F(XTestInput, TextTypesLineFeedOnceSkipsCarriageReturnAndLendsAKeyForTheEmoji) {
    const auto spareBefore = recorder->emptyKeycodes();
    ASSERT_FALSE(spareBefore.empty());
    service->handleText({"a\r\nb\xF0\x9F\x98\x80"});
    EXPECT_EQ(received(), (Lines{"a↓", "a↑", "Return↓", "Return↑", "b↓", "b↑", "U+1F600↓", "U+1F600↑"}));
    EXPECT_TRUE(poster->hasBorrowedKeys());
    scheduler.advance(InputService::kRestoreKeyboardPause);
    EXPECT_FALSE(poster->hasBorrowedKeys());
    EXPECT_TRUE(received().empty());                    // also waits until the server has the map back
    EXPECT_EQ(recorder->emptyKeycodes(), spareBefore);  // the keyboard map is as it was
}

TEST_F(XTestInput, CapitalsAndAccentsOutsideTheMapEachGetAKeyOfTheirOwn) {
    service->handleText({"Z\xC3\xA9Z"});
    EXPECT_EQ(received(), (Lines{"Z↓", "Z↑", "0xe9↓", "0xe9↑", "Z↓", "Z↑"}));
    scheduler.advance(InputService::kRestoreKeyboardPause);
    EXPECT_FALSE(poster->hasBorrowedKeys());
}

TEST_F(XTestInput, ReleasingHeldInputReleasesBothButtons) {
    service->handleMouseDown({0.5, 0.5, MouseButton::left, std::nullopt});
    service->handleMouseDown({0.5, 0.5, MouseButton::right, std::nullopt});
    EXPECT_EQ(only(received(), "button"), (Lines{"button1↓", "button3↓"}));
    service->releaseHeldInput();
    EXPECT_EQ(received(), (Lines{"button1↑", "button3↑"}));
}

TEST_F(XTestInput, ADecodedDataChannelFrameReachesTheDesktop) {
    const auto frame =
        NativeRemoteInput::decodeDataChannel(R"({"t":"mm","x":0.75,"y":0.5})", NativeRemoteInput::Lane::realtime);
    ASSERT_TRUE(frame.has_value());
    vantorel::input::executeRemoteInput(*service, *frame);
    EXPECT_EQ(received(), (Lines{"motion 1440,540"}));
}

TEST_F(XTestInput, APosterThatGoesAwayReleasesItsKeys) {
    service.reset();
    ASSERT_TRUE(poster->key(56, true));
    EXPECT_FALSE(poster->key(57, true));  // outside the key table
    EXPECT_EQ(received(), (Lines{"Shift_L↓"}));
    poster.reset();
    EXPECT_EQ(received(), (Lines{"Shift_L↑"}));
}

TEST(XTestEventPosterWithoutDisplay, PostsNothing) {
    XTestEventPoster poster(std::make_shared<XDisplay>(std::nullopt));
    EXPECT_FALSE(poster.movePointer(1, 1));
    EXPECT_FALSE(poster.button(PointerButton::left, true));
    EXPECT_FALSE(poster.key(8, true));
    EXPECT_FALSE(poster.typeScalar(U'a'));
    EXPECT_FALSE(poster.hasBorrowedKeys());
}

}  // namespace
