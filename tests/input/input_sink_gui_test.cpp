// The input sink on XTest under Xvfb: releases of keys and buttons an earlier run left down, key
// chords with their modifiers, and the local devices' state, as a small X client receives them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "input/native_input_sink.h"
#include "ownership_test_support.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"
#include "x_event_recorder.h"

namespace input_sink_gui_tests {

using namespace vantorel::input;
using vantorel::platform::PointerButton;
using vantorel::platform::XDisplay;
using vantorel::platform::XTestEventPoster;
using vantorel::testing::XEventRecorder;
using vantorel::testing::ownership::outcomeOf;
using vantorel::testing::ownership::owner;
using Lines = std::vector<std::string>;
using Effect = NativeInputEffect;

std::string display() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

class XTestInputSink : public ::testing::Test {
protected:
    void SetUp() override {
        if (display().empty()) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
        x = std::make_shared<XDisplay>(display());
        recorder = std::make_unique<XEventRecorder>(display());
        ASSERT_TRUE(recorder->ready());
        poster = std::make_shared<XTestEventPoster>(x);
        sink = std::make_unique<NativeCoreGraphicsInputSink>(poster);
        // An earlier run of the agent: its own connection, gone without releasing.
        earlierDisplay = std::make_shared<XDisplay>(display());
        earlier = std::make_unique<XTestEventPoster>(earlierDisplay);
        ASSERT_TRUE(earlier->movePointer(100, 100));
        received();
    }
    void TearDown() override {
        sink.reset();
        poster.reset();
        earlier.reset();
    }
    Lines received() {
        // The server has handled everything both posters sent.
        if (auto c = x->connection()) XEventRecorder::roundTrip(c->get());
        if (auto c = earlierDisplay ? earlierDisplay->connection() : nullptr) XEventRecorder::roundTrip(c->get());
        return recorder->takeDetailed();
    }

    std::shared_ptr<XDisplay> x;
    std::unique_ptr<XEventRecorder> recorder;
    std::shared_ptr<XTestEventPoster> poster;
    std::unique_ptr<NativeCoreGraphicsInputSink> sink;
    std::shared_ptr<XDisplay> earlierDisplay;
    std::unique_ptr<XTestEventPoster> earlier;
};

TEST_F(XTestInputSink, AHeldLeftButtonIsReleasedWherePointerIsNow) {
    ASSERT_TRUE(earlier->button(PointerButton::left, true));
    ASSERT_TRUE(earlier->movePointer(300, 400));
    EXPECT_EQ(received(), (Lines{"button1↓ at 100,100", "motion 300,400 Button1"}));
    sink->post(Effect{Effect::Cleanup{NativeInputRelease::ofButton("left", {5, 5})}}, owner());
    EXPECT_EQ(received(), (Lines{"button1↑ at 300,400"}));
}

TEST_F(XTestInputSink, AHeldKeyIsReleasedWithoutModifiers) {
    ASSERT_TRUE(earlier->key(8, true));  // "c"
    EXPECT_EQ(received(), (Lines{"c↓ []"}));
    // Synthetic presses are not a hand on the keyboard.
    EXPECT_FALSE(sink->physicalDown(NativeInputRelease::ofKey(8)));
    sink->post(Effect{Effect::Cleanup{NativeInputRelease::ofKey(8)}}, owner());
    EXPECT_EQ(received(), (Lines{"c↑ []"}));
}

TEST_F(XTestInputSink, AKeyWithCmdAndShiftArrivesWithMod4AndShift) {
    sink->post(Effect{Effect::Key{8, true, {"Cmd", "SHIFT"}, {}}}, owner());
    sink->post(Effect{Effect::Key{8, false, {}, {}}}, owner());
    const Lines lines = received();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "c↓ [Shift+Mod4]");
    EXPECT_EQ(lines[3], "Shift_L↑ [Shift+Mod4]");
    EXPECT_EQ(lines[4], "Super_L↑ [Mod4]");
    EXPECT_EQ(lines[5], "c↑ []");
}

TEST_F(XTestInputSink, APointOutsideTheBoundsPostsNothing) {
    EXPECT_EQ(outcomeOf([&] { sink->post(Effect{Effect::Mouse{"down", {262'144.5, 0}, "left", 1}}, owner()); }),
              "invalid");
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(outcomeOf([&] { sink->check(); }), "ok");
}

TEST_F(XTestInputSink, ButtonsHeldThroughXTestAreNotPhysicallyDown) {
    ASSERT_TRUE(earlier->button(PointerButton::right, true));
    received();
    EXPECT_FALSE(sink->physicalDown(NativeInputRelease::ofButton("right", {0, 0})));
    sink->post(Effect{Effect::Cleanup{NativeInputRelease::ofButton("right", {0, 0})}}, owner());
    EXPECT_EQ(received(), (Lines{"button3↑ at 100,100"}));
}

TEST(XTestInputSinkWithoutDisplay, CannotPost) {
    NativeCoreGraphicsInputSink sink(std::make_shared<XTestEventPoster>(std::make_shared<XDisplay>(std::nullopt)));
    EXPECT_EQ(outcomeOf([&] { sink.check(); }), "unavailable");
    EXPECT_FALSE(sink.physicalDown(NativeInputRelease::ofKey(8)));
    EXPECT_EQ(outcomeOf([&] { sink.post(Effect{Effect::Cleanup{NativeInputRelease::ofKey(8)}}, owner()); }),
              "unavailable");
}

}  // namespace input_sink_gui_tests
