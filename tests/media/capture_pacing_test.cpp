// Which capture ticks give a frame: a still screen gives one a second, a change gives one at once,
// and a request (a viewer wanting a key frame) gives one at the next tick; the tick after a change's
// or a request's frame repeats it once. Virtual time, 30 ticks a second, with a stand-in for the X
// server's damage reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "platform/frame_pacer.h"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = std::chrono::duration_cast<FramePacer::Clock::duration>(1000ms / 30.0);

// Damage as the test scripts it: the screen changes at the ticks listed.
class FakeScreenChanges final : public ScreenChanges {
public:
    std::optional<uint64_t> count() override { return known ? std::optional<uint64_t>(changes) : std::nullopt; }
    uint64_t changes = 0;
    bool known = true;
};

// The ticks that give a frame, driven as the capture thread drives the pacer: the screen changes,
// and a fresh frame is asked for, just before the ticks listed.
std::vector<int> framesOf(const std::set<int>& changesAt, const std::set<int>& requestsAt = {}, int ticks = 150,
                          bool damageKnown = true) {
    FakeScreenChanges damage;
    damage.known = damageKnown;
    FramePacer pacer;
    const FramePacer::Clock::time_point start{};
    std::vector<int> frames;
    for (int tick = 0; tick < ticks; ++tick) {
        if (changesAt.contains(tick)) ++damage.changes;
        if (requestsAt.contains(tick)) pacer.request();
        const auto now = start + std::chrono::duration_cast<FramePacer::Clock::duration>(tick * 1000ms / 30);
        if (pacer.frameDue(now, damage.count(), kPeriod)) frames.push_back(tick);
    }
    return frames;
}

TEST(FramePacer, AStillScreenGivesItsFirstFrameAndItsFollowUpThenOneASecond) {
    EXPECT_EQ(framesOf({}), (std::vector<int>{0, 1, 31, 61, 91, 121}));
}

TEST(FramePacer, AChangeGivesAFrameAtOnceAndTheRepeatCountsFromItsFollowUp) {
    EXPECT_EQ(framesOf({10, 11, 50}), (std::vector<int>{0, 1, 10, 11, 12, 42, 50, 51, 81, 111, 141}));
}

// A burst of changes costs one frame more, at the tick after its last change: never one a change,
// and none after the follow-up or after a still second's repeat.
TEST(FramePacer, ABurstOfChangesIsFollowedUpOnceAtTheNextTick) {
    EXPECT_EQ(framesOf({40, 41, 42, 43, 44}, {}, 80), (std::vector<int>{0, 1, 31, 40, 41, 42, 43, 44, 45, 75}));
    // A change at the tick the follow-up was due gives a fresh frame there, followed up in turn.
    EXPECT_EQ(framesOf({40, 42}, {}, 80), (std::vector<int>{0, 1, 31, 40, 41, 42, 43, 73}));
}

// After a quiet spell the capture ticks at once when the screen changes, and once more right after
// (the schedule catching up): the follow-up waits for the next regular tick, a period on.
TEST(FramePacer, AFollowUpComesAPeriodAfterItsFrameNotAtTheCatchUpTick) {
    FakeScreenChanges damage;
    FramePacer pacer;
    const FramePacer::Clock::time_point start{};
    const auto at = [&](std::chrono::milliseconds ms) { return start + ms; };
    ASSERT_TRUE(pacer.frameDue(at(0ms), damage.count(), kPeriod));   // the first frame
    ASSERT_TRUE(pacer.frameDue(at(34ms), damage.count(), kPeriod));  // its follow-up
    ++damage.changes;
    EXPECT_TRUE(pacer.frameDue(at(500ms), damage.count(), kPeriod));
    EXPECT_FALSE(pacer.frameDue(at(501ms), damage.count(), kPeriod)) << "the catch-up tick";
    EXPECT_FALSE(pacer.frameDue(at(515ms), damage.count(), kPeriod));
    EXPECT_TRUE(pacer.frameDue(at(533ms), damage.count(), kPeriod));
    EXPECT_TRUE(pacer.repeatsLastFrame());
    EXPECT_FALSE(pacer.frameDue(at(566ms), damage.count(), kPeriod)) << "one follow-up only";
}

TEST(FramePacer, AScreenChangingAtEveryTickGivesAFrameAtEveryTick) {
    std::set<int> every;
    for (int tick = 0; tick < 150; ++tick) every.insert(tick);
    EXPECT_EQ(framesOf(every).size(), 150u);
}

TEST(FramePacer, ARequestWhileStillGivesAFrameAtTheNextTickOnly) {
    // The viewer's key frame: not a second later, and not a stream of frames after it.
    EXPECT_EQ(framesOf({}, {45}), (std::vector<int>{0, 1, 31, 45, 46, 76, 106, 136}));
    // A request and a change before the same tick give one frame (and its follow-up).
    EXPECT_EQ(framesOf({12}, {12}, 40), (std::vector<int>{0, 1, 12, 13}));
}

TEST(FramePacer, ACapturerThatCannotTellGivesAFrameAtEveryTick) {
    EXPECT_EQ(framesOf({}, {}, 60, false).size(), 60u);
}

// Which frames repeat the last one (a follow-up or a still second's: the last frame's picture will
// do) and which must read the screen: a new stream's first, a change, a request, and every one when
// changes are unknown.
TEST(FramePacer, OnlyFollowUpsAndStillSecondsFramesRepeatTheLastOne) {
    struct Case {
        const char* name;
        std::set<int> changesAt;
        std::set<int> requestsAt;
        bool damageKnown;
        std::vector<int> repeats;  // the frames' ticks that repeat
    };
    const std::vector<Case> cases{
        {"still", {}, {}, true, {1, 31, 61, 91, 121}},
        {"changes", {10, 50}, {}, true, {1, 11, 41, 51, 81, 111, 141}},
        {"request", {}, {45}, true, {1, 31, 46, 76, 106, 136}},
        {"unknown", {}, {}, false, {}},
    };
    for (const auto& c : cases) {
        FakeScreenChanges damage;
        damage.known = c.damageKnown;
        FramePacer pacer;
        std::vector<int> repeats;
        for (int tick = 0; tick < 150; ++tick) {
            if (c.changesAt.contains(tick)) ++damage.changes;
            if (c.requestsAt.contains(tick)) pacer.request();
            const auto now = FramePacer::Clock::time_point{} +
                             std::chrono::duration_cast<FramePacer::Clock::duration>(tick * 1000ms / 30);
            if (pacer.frameDue(now, damage.count(), kPeriod) && pacer.repeatsLastFrame()) {
                repeats.push_back(tick);
            }
        }
        EXPECT_EQ(repeats, c.repeats) << c.name;
    }
}

}  // namespace
}  // namespace vantorel::platform
