// Which capture ticks give a frame: a still screen gives one a second, a change gives one at once,
// and a request (a viewer wanting a key frame) gives one at the next tick. Virtual time, 30 ticks a
// second, with a stand-in for the X server's damage reports.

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
        if (pacer.frameDue(now, damage.count())) frames.push_back(tick);
    }
    return frames;
}

TEST(FramePacer, AStillScreenGivesItsFirstFrameThenOneASecond) {
    EXPECT_EQ(framesOf({}), (std::vector<int>{0, 30, 60, 90, 120}));
}

TEST(FramePacer, AChangeGivesAFrameAtOnceAndTheRepeatCountsFromIt) {
    EXPECT_EQ(framesOf({10, 11, 50}), (std::vector<int>{0, 10, 11, 41, 50, 80, 110, 140}));
}

TEST(FramePacer, AScreenChangingAtEveryTickGivesAFrameAtEveryTick) {
    std::set<int> every;
    for (int tick = 0; tick < 150; ++tick) every.insert(tick);
    EXPECT_EQ(framesOf(every).size(), 150u);
}

TEST(FramePacer, ARequestWhileStillGivesAFrameAtTheNextTickOnly) {
    // The viewer's key frame: not a second later, and not a stream of frames after it.
    EXPECT_EQ(framesOf({}, {45}), (std::vector<int>{0, 30, 45, 75, 105, 135}));
    // A request and a change before the same tick give one frame.
    EXPECT_EQ(framesOf({12}, {12}, 40), (std::vector<int>{0, 12}));
}

TEST(FramePacer, ACapturerThatCannotTellGivesAFrameAtEveryTick) {
    EXPECT_EQ(framesOf({}, {}, 60, false).size(), 60u);
}

// Which frames are the still screen's repeat (the last frame's picture will do) and which must
// read the screen: a new stream's first, a change, a request, and every one when changes are unknown.
TEST(FramePacer, OnlyAStillSecondsFrameRepeatsTheLastOne) {
    struct Case {
        const char* name;
        std::set<int> changesAt;
        std::set<int> requestsAt;
        bool damageKnown;
        std::vector<int> repeats;  // the frames' ticks that repeat
    };
    const std::vector<Case> cases{
        {"still", {}, {}, true, {30, 60, 90, 120}},
        {"changes", {10, 50}, {}, true, {40, 80, 110, 140}},
        {"request", {}, {45}, true, {30, 75, 105, 135}},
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
            if (pacer.frameDue(now, damage.count()) && pacer.repeatsLastFrame()) repeats.push_back(tick);
        }
        EXPECT_EQ(repeats, c.repeats) << c.name;
    }
}

}  // namespace
}  // namespace vantorel::platform
