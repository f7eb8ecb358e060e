// Input execution on a recording poster and virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/scheduler.h"
#include "input/input_service.h"
#include "input/native_remote_input.h"
#include "platform/fake/fake_accessibility_trust.h"
#include "platform/fake/fake_display_list.h"
#include "platform/fake/fake_event_poster.h"

namespace {

using namespace std::chrono_literals;
using vantorel::core::LogCapture;
using vantorel::core::ManualScheduler;
using vantorel::input::InputResult;
using vantorel::input::InputService;
using vantorel::input::NativeRemoteInput;
using vantorel::platform::FakeAccessibilityTrust;
using vantorel::platform::FakeDisplayList;
using vantorel::platform::FakeEventPoster;
using vantorel::protocol::MouseButton;
using Lines = std::vector<std::string>;

class InputServiceTest : public ::testing::Test {
protected:
    InputServiceTest() {
        trust.trusted = true;
        displays.attach("HDMI-1", false, 1920, 1080);
        service = std::make_unique<InputService>(scheduler, poster, trust, displays);
        service->setHooks({[this] { return captured; }, [this] { ++noted; }});
    }

    Lines posted() {
        auto lines = poster.lines();
        poster.events.clear();
        return lines;
    }

    ManualScheduler scheduler;
    FakeEventPoster poster;
    FakeAccessibilityTrust trust;
    FakeDisplayList displays;
    std::optional<std::uint32_t> captured;
    int noted = 0;
    std::unique_ptr<InputService> service;
};

TEST_F(InputServiceTest, ChordPressesModifiersInOrderAndReleasesThemReversedAfterThePause) {
    LogCapture log;
    EXPECT_EQ(service->handleKey({"c", {"meta", "Shift"}}).status, InputResult::Status::dispatched);
    EXPECT_EQ(posted(), (Lines{"key 55 down", "key 56 down", "key 8 down"}));
    EXPECT_FALSE(service->isIdle());

    // Later input waits for the chord to finish.
    service->handleMouseMove({0.5, 0.5, std::nullopt});
    scheduler.advance(9ms);
    EXPECT_TRUE(posted().empty());
    scheduler.advance(1ms);
    EXPECT_EQ(posted(), (Lines{"key 8 up", "key 56 up", "key 55 up", "move 960,540"}));
    EXPECT_TRUE(service->isIdle());
    EXPECT_TRUE(service->heldKeys().empty());

    // The log line keeps its prefix but names neither the key nor the modifiers.
    EXPECT_EQ(log.lines(), (Lines{"[InputService] INPUT_KEY dispatched — 2 modifier(s)"}));
}

TEST_F(InputServiceTest, UnknownKeyFailsToTheCallerAndPostsNothing) {
    LogCapture log;
    for (const char* name : {"A", "Shift", ";"}) {
        EXPECT_EQ(service->handleKey({name, {}}).status, InputResult::Status::unknownKey) << name;
    }
    scheduler.advance(100ms);
    EXPECT_TRUE(poster.events.empty());
    EXPECT_EQ(log.count("[InputService] INPUT_KEY unknown keyCode"), 3u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(';'), std::string::npos) << line;
    EXPECT_EQ(noted, 0);
}

TEST_F(InputServiceTest, KeyTableHoldsTheSeventyTwoNames) {
    EXPECT_EQ(InputService::virtualKeyCode("Enter"), 36);
    EXPECT_EQ(InputService::virtualKeyCode("Return"), 36);
    EXPECT_EQ(InputService::virtualKeyCode(" "), 49);
    EXPECT_EQ(InputService::virtualKeyCode("ForwardDelete"), 117);
    EXPECT_EQ(InputService::virtualKeyCode("F12"), 111);
    EXPECT_EQ(InputService::virtualKeyCode("]"), 30);
    EXPECT_EQ(InputService::virtualKeyCode("z"), 6);
    EXPECT_EQ(InputService::virtualKeyCode("9"), 25);
    EXPECT_EQ(InputService::virtualKeyCode("Z"), std::nullopt);
    EXPECT_EQ(InputService::virtualKeyCode("enter"), std::nullopt);
    EXPECT_EQ(InputService::modifierKeyCode("OPTION"), 58);
    EXPECT_EQ(InputService::modifierKeyCode("ctrl"), 59);
    EXPECT_EQ(InputService::modifierKeyCode("hyper"), std::nullopt);
}

TEST_F(InputServiceTest, WithoutTrustEachHandlerAnswersThePermissionNoticeAndPostsNothing) {
    trust.trusted = false;
    LogCapture log;
    const InputResult click = service->handleClick({0.5, 0.5, MouseButton::left, 1, std::nullopt});
    ASSERT_EQ(click.status, InputResult::Status::permissionRequired);
    ASSERT_TRUE(click.permission.has_value());
    EXPECT_EQ(click.permission->permission, "accessibility");
    EXPECT_EQ(click.permission->failedCommand, "INPUT_CLICK");
    EXPECT_EQ(click.permission->message,
              "Accessibility permission is required to synthesize input events. Grant access in System Settings > "
              "Privacy & Security > Accessibility.");
    EXPECT_EQ(log.lines(),
              (Lines{"[InputService] ⚠️ Accessibility permission missing — cannot dispatch INPUT_CLICK"}));

    EXPECT_EQ(service->handleMouseDown({0.5, 0.5, MouseButton::left, std::nullopt}).permission->failedCommand,
              "INPUT_MOUSE_DOWN");
    EXPECT_EQ(service->currentDragButton(), std::nullopt);
    EXPECT_EQ(service->handleKey({"c", {}}).permission->failedCommand, "INPUT_KEY");
    EXPECT_EQ(service->handleText({"x"}).permission->failedCommand, "INPUT_TEXT");
    scheduler.advance(100ms);
    EXPECT_TRUE(poster.events.empty());
    // Asked afresh every time.
    EXPECT_EQ(trust.trustCalls, 4);
}

TEST_F(InputServiceTest, InvalidPayloadsDoNothingSilently) {
    LogCapture log;
    const auto invalid = InputResult::Status::invalid;
    EXPECT_EQ(service->handleClick({0.5, 0.5, MouseButton::left, 5, std::nullopt}).status, invalid);
    EXPECT_EQ(service->handleMouseMove({1.5, 0.5, std::nullopt}).status, invalid);
    EXPECT_EQ(service->handleMouseMove({1, 0.5, std::string("Pixels")}).status, invalid);
    EXPECT_EQ(service->handleScroll({0, 1, 0.5, std::nullopt, std::nullopt}).status, invalid);
    EXPECT_EQ(service->handleScroll({0, 1, std::nullopt, std::nullopt, std::string("pixels")}).status, invalid);
    EXPECT_EQ(service->handleScroll({32768.5, 0, std::nullopt, std::nullopt, std::nullopt}).status, invalid);
    EXPECT_EQ(service->handleKey({"c", {"cmd", "meta"}}).status, invalid);
    EXPECT_EQ(service->handleText({std::string(4097, 'a')}).status, invalid);
    EXPECT_TRUE(poster.events.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(trust.trustCalls, 0);
}

struct PointCase {
    const char* name;
    std::int32_t originX, originY;
    std::uint32_t width, height;
    bool captured;
    double x, y;
    std::optional<std::string> coordinateType;
    double sx, sy;
};

class PointResolution : public ::testing::TestWithParam<PointCase> {};

TEST_P(PointResolution, OnTheCapturedDisplayElseTheMainOne) {
    const auto& c = GetParam();
    ManualScheduler scheduler;
    FakeEventPoster poster;
    FakeAccessibilityTrust trust;
    FakeDisplayList displays;
    displays.attach("eDP-1", true, 1280, 800);  // the main display, at the origin
    // Captured: a second display with the case's geometry; otherwise the main display has it.
    auto& d = c.captured ? displays.attach("HDMI-1", false, c.width, c.height) : displays.attached.front();
    d.width = c.width;
    d.height = c.height;
    d.originX = c.originX;
    d.originY = c.originY;
    const std::uint32_t capturedId = d.id;
    InputService service(scheduler, poster, trust, displays);
    service.setHooks({[&] { return c.captured ? std::optional(capturedId) : std::nullopt; }, {}});
    EXPECT_EQ(service.resolveScreenPoint(c.x, c.y, c.coordinateType), (InputService::ScreenPoint{c.sx, c.sy}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PointResolution,
    ::testing::Values(PointCase{"normalized_on_captured", 1440, 0, 1920, 1080, true, 0.5, 0.5, std::nullopt, 2400, 540},
                      PointCase{"pixels_clamped", 0, 0, 1440, 900, false, -50, 2000, "pixels", 0, 900},
                      PointCase{"pixels_inside", 1440, 0, 1920, 1080, true, 2000, 10, "pixels", 2000, 10},
                      PointCase{"normalized_on_main", 0, 0, 1440, 900, false, 1, 0.5, "normalized", 1440, 450},
                      PointCase{"left_of_main", -1920, 0, 1920, 1080, true, 0, 1, std::nullopt, -1920, 1080}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputServiceTest, ACapturedDisplayThatIsGoneFallsBackToTheMainDisplay) {
    captured = 77;
    EXPECT_EQ(service->resolveScreenPoint(0.5, 0.5, std::nullopt), (InputService::ScreenPoint{960, 540}));
}

TEST_F(InputServiceTest, ClicksPressAndReleaseCountTimesWithoutPause) {
    LogCapture log;
    service->handleClick({0.25, 0.5, MouseButton::left, 2, std::nullopt});
    EXPECT_EQ(posted(), (Lines{"move 480,540", "button 1 down", "button 1 up", "button 1 down", "button 1 up"}));
    EXPECT_EQ(log.lines(), (Lines{"[InputService] INPUT_CLICK received — input: (0.25, 0.5) → screen: (480.0, 540.0) "
                                  "button: left count: 2 coordType: normalized"}));
    EXPECT_EQ(noted, 4);
    EXPECT_TRUE(service->heldButtons().empty());
    EXPECT_EQ(service->currentDragButton(), std::nullopt);
}

TEST_F(InputServiceTest, DragKeepsTheButtonHeldUntilItsOwnRelease) {
    service->handleMouseDown({0.0, 0.0, MouseButton::left, std::nullopt});
    service->handleMouseMove({0.5, 0.5, std::nullopt});
    service->handleMouseUp({0.5, 0.5, MouseButton::right, std::nullopt});
    EXPECT_EQ(service->currentDragButton(), MouseButton::left);
    service->handleMouseUp({0.5, 0.5, MouseButton::left, std::nullopt});
    EXPECT_EQ(service->currentDragButton(), std::nullopt);
    EXPECT_EQ(posted(), (Lines{"move 0,0", "button 1 down", "move 960,540", "move 960,540", "button 3 up",
                               "move 960,540", "button 1 up"}));
    EXPECT_TRUE(service->heldButtons().empty());
}

TEST_F(InputServiceTest, ScrollPixelsBecomeWheelClicksKeepingTheRest) {
    service->handleScroll({0, 120, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(posted(), (Lines{"button 5 down", "button 5 up", "button 5 down", "button 5 up"}));  // 20 left over
    service->handleScroll({0.4, 0, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(posted().empty());
    service->handleScroll({0, 30.9, std::nullopt, std::nullopt, std::nullopt});  // 20 + 30
    EXPECT_EQ(posted(), (Lines{"button 5 down", "button 5 up"}));
    service->handleScroll({0, 40, std::nullopt, std::nullopt, std::nullopt});
    service->handleScroll({0, -10, std::nullopt, std::nullopt, std::nullopt});  // a turn drops the 40
    EXPECT_TRUE(posted().empty());
    service->handleScroll({-50, -40, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(posted(), (Lines{"button 4 down", "button 4 up", "button 6 down", "button 6 up"}));
    EXPECT_TRUE(service->isIdle());
}

TEST_F(InputServiceTest, ScrollAtAPointMovesThereFiftyMillisecondsBeforeTheWheel) {
    service->handleScroll({0.4, 0, 0.5, 0.5, std::nullopt});  // no wheel, the move still happens
    service->handleScroll({0, 100, 10.0, 20.0, std::string("pixels")});
    EXPECT_EQ(posted(), (Lines{"move 960,540"}));
    scheduler.advance(50ms);
    EXPECT_EQ(posted(), (Lines{"move 10,20"}));
    scheduler.advance(50ms);
    EXPECT_EQ(posted(), (Lines{"button 5 down", "button 5 up", "button 5 down", "button 5 up"}));
}

TEST_F(InputServiceTest, TextTypesEachScalarSkippingControlsAndGivesLentKeysBackAfterAPause) {
    LogCapture log;
    service->handleText({"a\r\nb\xF0\x9F\x98\x80\t\x7F"});
    EXPECT_EQ(posted(), (Lines{"text U+0061", "text U+000A", "text U+0062", "text U+1F600", "text U+0009"}));
    scheduler.advance(InputService::kRestoreKeyboardPause);
    EXPECT_EQ(posted(), (Lines{"restore"}));
    EXPECT_EQ(log.lines(), (Lines{"[InputService] INPUT_TEXT processing 6 characters"}));

    // Without lent keys there is nothing to give back and no pause.
    service->handleText({"ok"});
    EXPECT_EQ(posted(), (Lines{"text U+006F", "text U+006B"}));
    EXPECT_TRUE(service->isIdle());
}

// The logged count is of user-perceived characters, whether the text is ASCII or not.
TEST_F(InputServiceTest, TextCountsUserPerceivedCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello", "5"},
        {"a\r\nb", "3"},
        {"\r\r\n\n", "3"},
        {"\n\r", "2"},
        {"\r\n\r\n", "2"},
        {"\r", "1"},
        {"e\xCC\x81\r\n", "2"},            // e and a combining acute, then CR LF
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!", "2"},  // a flag, then "!"
    };
    for (const auto& [text, count] : cases) {
        LogCapture log;
        service->handleText({text});
        EXPECT_EQ(log.lines(), (Lines{"[InputService] INPUT_TEXT processing " + count + " characters"}))
            << ::testing::PrintToString(text);
        scheduler.advance(InputService::kRestoreKeyboardPause);
        posted();
    }
}

TEST_F(InputServiceTest, ReleasingHeldInputReleasesEveryButtonAndKeyAndDropsWhatWaits) {
    service->handleMouseDown({0.1, 0.1, MouseButton::left, std::nullopt});
    service->handleMouseDown({0.1, 0.1, MouseButton::right, std::nullopt});
    service->handleKey({"a", {"ctrl"}});  // held while its chord pauses
    service->handleMouseMove({0.9, 0.9, std::nullopt});
    posted();
    LogCapture log;
    service->releaseHeldInput();
    EXPECT_EQ(posted(), (Lines{"key 0 up", "key 59 up", "button 1 up", "button 3 up"}));
    EXPECT_EQ(log.lines(), (Lines{"[InputService] Released held input: 2 key(s), 2 button(s)"}));
    scheduler.advance(100ms);
    EXPECT_TRUE(posted().empty());  // the rest of the chord and the move were dropped
    EXPECT_TRUE(service->isIdle());
    EXPECT_EQ(service->currentDragButton(), std::nullopt);

    service->releaseHeldInput();
    EXPECT_TRUE(posted().empty());
}

TEST_F(InputServiceTest, DestructionReleasesWhatIsHeld) {
    service->handleMouseDown({0.1, 0.1, MouseButton::middle, std::nullopt});
    posted();
    service.reset();
    EXPECT_EQ(posted(), (Lines{"button 2 up"}));
    scheduler.advance(100ms);
}

TEST_F(InputServiceTest, APressThatCouldNotBePostedIsNotHeld) {
    poster.available = false;
    service->handleMouseDown({0.1, 0.1, MouseButton::left, std::nullopt});
    EXPECT_TRUE(service->heldButtons().empty());
    poster.available = true;
    service->releaseHeldInput();
    EXPECT_TRUE(poster.events.empty());
}

TEST_F(InputServiceTest, DecodedDataChannelEventsReachTheirHandlers) {
    using Lane = NativeRemoteInput::Lane;
    auto run = [&](const char* frame, Lane lane) {
        const auto decoded = NativeRemoteInput::decodeDataChannel(frame, lane);
        EXPECT_TRUE(decoded.has_value()) << frame;
        return vantorel::input::executeRemoteInput(*service, *decoded);
    };
    EXPECT_EQ(run(R"({"t":"mm","x":0.5,"y":0.5})", Lane::realtime)->status, InputResult::Status::dispatched);
    // A compact scroll reaches the executor without its point.
    run(R"({"t":"sc","dx":0,"dy":50,"x":0,"y":0})", Lane::realtime);
    EXPECT_EQ(run(R"({"t":"ky","k":"A","m":[]})", Lane::reliable)->status, InputResult::Status::unknownKey);
    EXPECT_FALSE(run(R"({"t":"ss"})", Lane::reliable).has_value());
    EXPECT_EQ(posted(), (Lines{"move 960,540", "button 5 down", "button 5 up"}));
}

}  // namespace
