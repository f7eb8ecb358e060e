// The input sink on a recording poster: event sources per owner, what each effect posts, and the
// driver sink and system hooks made from it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_recovery.h"
#include "input/native_input_sink.h"
#include "ownership_test_support.h"
#include "platform/fake/fake_event_poster.h"
#include "support/temp_home.h"

namespace input_sink_tests {

using namespace vantorel::input;
using vantorel::platform::FakeEventPoster;
using vantorel::platform::PointerButton;
using vantorel::testing::ownership::outcomeOf;
using vantorel::testing::ownership::owner;
using Lines = std::vector<std::string>;
using Effect = NativeInputEffect;

Effect mouse(std::string kind, double x, double y, std::string button = "left") {
    return Effect{Effect::Mouse{std::move(kind), {x, y}, std::move(button), 1}};
}
Effect cleanup(NativeInputRelease release) { return Effect{Effect::Cleanup{std::move(release)}}; }
Effect key(std::uint16_t code, bool down, std::vector<std::string> modifiers = {}, std::vector<std::uint16_t> unicode = {}) {
    return Effect{Effect::Key{code, down, std::move(modifiers), std::move(unicode)}};
}

class InputSink : public ::testing::Test {
protected:
    Lines posted() {
        Lines out = poster->lines();
        poster->events.clear();
        return out;
    }
    std::shared_ptr<FakeEventPoster> poster = std::make_shared<FakeEventPoster>();
    NativeCoreGraphicsInputSink sink{poster};
};

TEST_F(InputSink, OneSourcePerOwnerCarryingItsRuntimePrefix) {
    sink.post(mouse("move", 1, 1), owner());
    const auto first = *sink.source();
    EXPECT_EQ(first.userData, static_cast<std::int64_t>(0x9B2B3A603A8F4C4BULL));
    sink.post(mouse("move", 2, 2), owner("9b2b3a60-3a8f-4c4b-9e4c-8a1f2b3c4d5e"));  // the same owner
    EXPECT_EQ(*sink.source(), first);
    sink.post(mouse("move", 3, 3), owner("0000000A-0000-4000-8000-000000000000"));
    EXPECT_EQ(sink.source()->userData, 0x0000000A00004000LL);
    EXPECT_NE(sink.source()->serial, first.serial);
    EXPECT_EQ(sink.owner()->runtime, "0000000A-0000-4000-8000-000000000000");
    // No source for a runtime that is no UUID: owner and source stay.
    EXPECT_EQ(outcomeOf([&] { sink.post(mouse("move", 3, 3), owner("nope")); }), "unavailable");
    EXPECT_EQ(sink.owner()->runtime, "0000000A-0000-4000-8000-000000000000");
}

TEST_F(InputSink, PointerEffectsBecomeMotionAndButtons) {
    const struct {
        Effect effect;
        Lines lines;
    } cases[] = {
        {mouse("down", 10.4, 20.6, "right"), {"move 10,21", "button 3 down"}},
        {mouse("up", 10, 20, "right"), {"move 10,20", "button 3 up"}},
        {mouse("drag", 30, 40, "middle"), {"move 30,40"}},
        {mouse("other", 5, 6, "right"), {"move 5,6"}},
        {mouse("down", 262'144, -262'144), {"move 262144,-262144", "button 1 down"}},
        {Effect{Effect::Scroll{0, 120}}, {"button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
        {Effect{Effect::Scroll{-10, -3}}, {"button 5 down", "button 5 up", "button 7 down", "button 7 up"}},
        {Effect{Effect::Scroll{60, 0}}, {"button 6 down", "button 6 up"}},
    };
    for (const auto& c : cases) {
        sink.post(c.effect, owner());
        EXPECT_EQ(posted(), c.lines);
    }
    EXPECT_EQ(outcomeOf([&] { sink.post(mouse("down", 262'144.5, 0), owner()); }), "invalid");
    EXPECT_TRUE(posted().empty());
}

TEST_F(InputSink, KeysCarryTheirModifiersJustAroundThemAndReleasesCarryNone) {
    sink.post(key(8, true, {"Cmd", "SHIFT", "hyper", "cmd"}), owner());
    EXPECT_EQ(posted(), (Lines{"key 55 down", "key 56 down", "key 8 down", "key 56 up", "key 55 up"}));
    sink.post(key(0, true, {"alt"}, {0xD83D, 0xDE00}), owner());
    EXPECT_EQ(posted(), (Lines{"key 58 down", "text U+1F600", "key 58 up"}));
    sink.post(key(0, false, {}, {0x61}), owner());  // typed whole on the way down
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(outcomeOf([&] { sink.post(key(0, true, {}, {0xD83D}), owner()); }), "unavailable");

    sink.post(cleanup(NativeInputRelease::ofKey(12)), owner());
    EXPECT_EQ(posted(), (Lines{"key 12 up"}));
}

TEST_F(InputSink, AButtonIsReleasedWherePointerIsNow) {
    poster->pointer = vantorel::platform::PointerPosition{700, 800};
    sink.post(cleanup(NativeInputRelease::ofButton("left", {1, 2})), owner());
    EXPECT_EQ(posted(), (Lines{"button 1 up"}));
    sink.post(cleanup(NativeInputRelease::ofButton("middle", {1, 2})), owner());
    EXPECT_EQ(posted(), (Lines{"button 2 up"}));
    poster->pointer.reset();
    EXPECT_EQ(outcomeOf([&] { sink.post(cleanup(NativeInputRelease::ofButton("right", {1, 2})), owner()); }),
              "unavailable");
    EXPECT_EQ(outcomeOf([&] { sink.post(cleanup(NativeInputRelease{"key", std::nullopt, std::nullopt, std::nullopt}), owner()); }),
              "invalid");
    EXPECT_TRUE(posted().empty());
}

TEST_F(InputSink, TheDriverSinkChecksProbesAndPosts) {
    const auto made = NativeCoreGraphicsInputSink::make(poster, nullptr);
    EXPECT_EQ(outcomeOf(made.check), "ok");
    poster->physicalKeys = {4};
    poster->physicalButtons = {PointerButton::right};
    EXPECT_TRUE(made.physicalDown(NativeInputRelease::ofKey(4)));
    EXPECT_FALSE(made.physicalDown(NativeInputRelease::ofKey(5)));
    EXPECT_TRUE(made.physicalDown(NativeInputRelease::ofButton("right", {0, 0})));
    EXPECT_FALSE(made.physicalDown(NativeInputRelease::ofButton("left", {0, 0})));
    made.post(cleanup(NativeInputRelease::ofKey(5)), owner());
    EXPECT_EQ(posted(), (Lines{"key 5 up"}));
    // Whatever the effect, a poster that cannot post fails the check.
    poster->available = false;
    EXPECT_EQ(outcomeOf(made.check), "unavailable");
}

// A poster whose local devices start holding a key after it was first asked.
class LateKeyPoster final : public vantorel::platform::EventPoster {
public:
    explicit LateKeyPoster(std::shared_ptr<FakeEventPoster> inner) : inner_(std::move(inner)) {}
    bool movePointer(std::int32_t x, std::int32_t y) override { return inner_->movePointer(x, y); }
    bool button(PointerButton b, bool down) override { return inner_->button(b, down); }
    bool key(std::uint16_t k, bool down) override { return inner_->key(k, down); }
    bool typeScalar(char32_t s) override { return inner_->typeScalar(s); }
    bool hasBorrowedKeys() const override { return false; }
    void restoreKeyboard() override {}
    bool canPost() override { return inner_->canPost(); }
    std::optional<vantorel::platform::PointerPosition> pointerPosition() override { return inner_->pointerPosition(); }
    bool isPhysicallyDown(std::uint16_t) override { return ++asked > pressedAfter; }
    bool isPhysicallyDown(PointerButton) override { return false; }
    int asked = 0;
    int pressedAfter = 1000;

private:
    std::shared_ptr<FakeEventPoster> inner_;
};

class InputRecoverySystemHooks : public InputSink {
protected:
    NativeInputRecoveryIO hooks(std::shared_ptr<vantorel::platform::EventPoster> with) {
        NativeInputRecoveryIO::SystemParts parts;
        parts.poster = std::move(with);
        parts.clock = &clock;
        parts.authorityDirectory = dir;
        parts.procRoot = temp.path() / "proc";
        std::filesystem::create_directories(parts.procRoot);
        return NativeInputRecoveryIO::system(
            parts, [](const std::string& device) { return device == "dev-1"; }, [this] { ++withdrawn; },
            [this] { ++completed; }, [] { return true; });
    }
    void seedKeys() {
        NativeInputSnapshot s;
        s.owner = owner();
        s.pending = {NativeInputRelease::ofKey(4), NativeInputRelease::ofKey(5)};
        vantorel::testing::ownership::seed(dir, *encodeSnapshot(s));
    }
    vantorel::testing::TempDir temp;
    std::filesystem::path dir = temp.path() / "authority";
    vantorel::core::ManualClock clock;
    int withdrawn = 0;
    int completed = 0;
};

TEST_F(InputRecoverySystemHooks, ClocksJournalAndCopiesComeFromTheParts) {
    const auto io = hooks(poster);
    EXPECT_EQ(io.wall(), clock.wallMillis());
    EXPECT_DOUBLE_EQ(io.uptime(), clock.uptimeMillis() / 1000.0);
    EXPECT_EQ(io.existingJournal(), nullptr);
    EXPECT_TRUE(io.otherInstances().empty());
    EXPECT_TRUE(io.contextCurrent("dev-1"));
    EXPECT_FALSE(io.contextCurrent("dev-2"));
    io.withdrawLocal();
    io.didComplete();
    EXPECT_EQ(withdrawn + completed, 2);

    NativeInputRecoveryIO::SystemParts missing;
    missing.procRoot = temp.path() / "no-proc";
    const auto without = NativeInputRecoveryIO::system(missing, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(outcomeOf([&] { without.otherInstances(); }), "recovery:unavailable");
    EXPECT_EQ(outcomeOf([&] { without.release(NativeInputRelease::ofKey(1), owner()); }), "unavailable");
}

TEST_F(InputRecoverySystemHooks, ReleasesGoThroughTheSinkAndStopWhenPostingIsNotPossible) {
    seedKeys();
    poster->available = false;
    NativeInputRecoveryController controller{hooks(poster)};
    controller.refresh("dev-1");
    controller.confirm(controller.review()->id, true, false);
    EXPECT_EQ(controller.phase(), NativeInputRecoveryController::Phase::unavailable);
    EXPECT_EQ(NativeInputOwnershipJournal::open(dir)->snapshot().pending.size(), 2u);

    poster->available = true;
    controller.resume();
    EXPECT_EQ(controller.phase(), NativeInputRecoveryController::Phase::complete);
    EXPECT_EQ(posted(), (Lines{"key 5 up", "key 4 up"}));
    EXPECT_EQ(withdrawn, 1);
    EXPECT_EQ(completed, 1);
}

TEST_F(InputRecoverySystemHooks, AKeyPressedBetweenTheControllersLookAndTheReleaseIsNotPosted) {
    seedKeys();
    const auto late = std::make_shared<LateKeyPoster>(poster);
    NativeInputRecoveryController controller{hooks(late)};
    controller.refresh("dev-1");  // asks once per entry
    // The controller asks once more before each release, then the release step itself asks.
    late->pressedAfter = late->asked + 1;
    controller.confirm(controller.review()->id, true, false);
    EXPECT_EQ(controller.phase(), NativeInputRecoveryController::Phase::waitingForKeys);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(NativeInputOwnershipJournal::open(dir)->snapshot().pending.size(), 2u);
}

}  // namespace input_sink_tests
