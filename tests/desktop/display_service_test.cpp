// The display list and window placement on a fake display list.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "desktop/display_service.h"
#include "platform/fake/fake_display_list.h"

namespace {

using vantorel::core::LogCapture;
using vantorel::desktop::DisplayService;
using vantorel::desktop::WindowGeometry;
using vantorel::desktop::WindowRect;
using vantorel::platform::DisplayInfo;
using vantorel::platform::FakeDisplayList;

DisplayInfo display(std::uint32_t id, bool main, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    DisplayInfo d;
    d.id = id;
    d.name = "OUT-" + std::to_string(id);
    d.isMain = main;
    d.originX = x;
    d.originY = y;
    d.width = w;
    d.height = h;
    return d;
}

std::vector<std::uint32_t> ids(const std::vector<vantorel::protocol::DisplayEntryInfo>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& d : list) out.push_back(d.displayID);
    return out;
}

TEST(DisplayServiceList, MainFirstThenByOriginXKeepingTiesInOrder) {
    FakeDisplayList displays;
    displays.attached = {display(7, false, 1920, 0, 1280, 1024), display(3, true, 0, 0, 1920, 1080),
                         display(9, false, -1440, 0, 1440, 900), display(5, false, 1920, 1024, 1280, 1024)};
    displays.attached[1].isBuiltIn = true;
    DisplayService service(displays);
    LogCapture log;
    const auto list = service.getActiveDisplays();
    EXPECT_EQ(ids(list), (std::vector<std::uint32_t>{3, 9, 7, 5}));
    EXPECT_TRUE(list[0].isMain);
    EXPECT_TRUE(list[0].isBuiltIn);
    EXPECT_EQ(list[1].originX, -1440);
    EXPECT_EQ(list[1].widthPt, 1440);
    EXPECT_EQ(list[1].heightPt, 900);
    EXPECT_EQ(list[3].originY, 1024);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[DisplayService] 4 display(s): [3 1920x1080 main=true], [9 1440x900 main=false], "
                               "[7 1280x1024 main=false], [5 1280x1024 main=false]"}));
}

TEST(DisplayServiceList, NoDisplayGivesAnEmptyListAndCountZero) {
    FakeDisplayList displays;
    DisplayService service(displays);
    LogCapture log;
    EXPECT_TRUE(service.getActiveDisplays().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[DisplayService] 0 display(s): "}));
}

TEST(DisplayServiceList, AtMostSixteenDisplays) {
    FakeDisplayList displays;
    for (int i = 0; i < 17; ++i) displays.attach("OUT", false, 100, 100);
    DisplayService service(displays);
    const auto list = service.getActiveDisplays();
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front().displayID, 1u);
    EXPECT_EQ(list.back().displayID, 16u);
}

struct PlacementCase {
    const char* name;
    WindowRect bounds;
    std::uint32_t display;
};

class WindowPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WindowPlacement, TheDisplayHoldingTheCentreElseTheMainOne) {
    FakeDisplayList displays;
    // The main display is the short one on the right; a taller one on its left.
    displays.attached = {display(1, false, -1920, 0, 1920, 1200), display(2, true, 0, 0, 1440, 900)};
    DisplayService service(displays);
    EXPECT_EQ(service.displayForWindowBounds(GetParam().bounds), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowPlacement,
                         ::testing::Values(PlacementCase{"inside_main", {100, 100, 400, 300}, 2},
                                           PlacementCase{"inside_left", {-1000, 100, 400, 300}, 1},
                                           PlacementCase{"straddling_centre_left", {-900, 0, 1000, 400}, 1},
                                           PlacementCase{"straddling_centre_main", {-100, 0, 1000, 400}, 2},
                                           // Centre below the main display but right of the tall one: in no display.
                                           PlacementCase{"centre_in_gap", {200, 800, 400, 300}, 2},
                                           PlacementCase{"mostly_left_centre_off", {-1900, 1100, 1900, 300}, 2},
                                           PlacementCase{"far_away", {90000, 90000, 10, 10}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayServiceWindow, MatchesTheWindowNumberAsExactDecimalText) {
    FakeDisplayList displays;
    displays.attached = {display(1, true, 0, 0, 1920, 1080), display(2, false, 1920, 0, 1920, 1080)};
    int reads = 0;
    std::optional<std::vector<WindowGeometry>> windows = std::vector<WindowGeometry>{
        {11, WindowRect{0, 0, 100, 100}},
        {12, std::nullopt},                    // bounds incomplete: passed over
        {12, WindowRect{2000, 10, 300, 200}},  // a later window with the same number
        {13, std::nullopt},
    };
    DisplayService service(displays, [&] {
        ++reads;
        return windows;
    });
    EXPECT_EQ(service.displayForWindow("12"), 2u);
    EXPECT_EQ(service.displayForWindow("11"), 1u);
    for (const char* id : {"012", "+12", " 12", "12 ", "13", "99", ""}) {
        EXPECT_EQ(service.displayForWindow(id), std::nullopt) << id;
    }
    windows.reset();  // the list cannot be read
    EXPECT_EQ(service.displayForWindow("11"), std::nullopt);
    EXPECT_EQ(reads, 10);  // nothing cached between calls

    DisplayService withoutList(displays);
    EXPECT_EQ(withoutList.displayForWindow("11"), std::nullopt);
}

}  // namespace
