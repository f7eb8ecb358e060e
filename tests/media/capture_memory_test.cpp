// The readings capture supervision takes from the system: resident memory from statm and memory
// pressure from the kernel's pressure stall file, with virtual time.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "platform/linux/linux_memory_pressure.h"
#include "platform/linux/linux_process_memory.h"
#include "support/counting_scheduler.h"
#include "support/temp_home.h"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;
using Event = MemoryPressureEvent;

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string psi(double some, std::optional<double> full) {
    std::string text = "some avg10=" + std::to_string(some) + " avg60=0.00 avg300=0.00 total=1\n";
    if (full) text += "full avg10=" + std::to_string(*full) + " avg60=0.00 avg300=0.00 total=1\n";
    return text;
}

TEST(CaptureProcessMemory, ResidentPagesTimesThePageSize) {
    vantorel::testing::TempDir folder;
    const auto statm = folder.path() / "statm";
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    for (const Case& c : {Case{"5000 1200 300 10 0 900 0\n", 1200 * page}, Case{"5000 0 0 0 0 0 0", 0},
                          Case{"5000", std::nullopt}, Case{"5000 x 1", std::nullopt}, Case{"5000 12x 1", std::nullopt},
                          Case{"", std::nullopt}, Case{"1 99999999999999999999 1", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        writeFile(statm, c.text);
        EXPECT_EQ(LinuxProcessMemory(statm).residentBytes(), c.bytes);
    }
    EXPECT_FALSE(LinuxProcessMemory(folder.path() / "absent").residentBytes());
    const auto own = LinuxProcessMemory().residentBytes();
    ASSERT_TRUE(own);
    EXPECT_GT(*own, 1u << 20);
}

TEST(CaptureMemoryPressure, LevelsFromTheTenSecondAveragesWithHysteresis) {
    struct Case {
        std::string text;
        Event previous;
        std::optional<Event> level;
    };
    const std::vector<Case> cases = {
        {psi(0, 0), Event::warning, Event::normal},
        {psi(4.99, 0), Event::critical, Event::normal},
        {psi(7, 0), Event::warning, Event::warning},  // between 5 and 10: unchanged
        {psi(7, 0), Event::normal, Event::normal},
        {psi(10, 0), Event::normal, Event::warning},
        {psi(30, 10), Event::normal, Event::critical},
        {psi(30, 9.9), Event::critical, Event::warning},
        {psi(2, std::nullopt), Event::warning, Event::normal},  // kernels without the full line
        {"full avg10=50.00 avg60=0.00 avg300=0.00 total=1\n", Event::normal, std::nullopt},
        {"some avg10=abc\n", Event::normal, std::nullopt},
        {"some avg10=101.00 avg60=0\n", Event::normal, std::nullopt},
        {"somewhere avg10=50.00\n", Event::normal, std::nullopt},
        {"", Event::normal, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LinuxMemoryPressure::levelOf(c.text, c.previous), c.level);
    }
}

TEST(CaptureMemoryPressure, ReportsChangesEveryTwoSecondsUntilTheSubscriptionEnds) {
    vantorel::testing::TempDir folder;
    const auto file = folder.path() / "memory";
    writeFile(file, psi(0, 0));
    core::ManualScheduler scheduler;
    vantorel::testing::CountingScheduler counting(scheduler);
    LinuxMemoryPressure pressure(counting, file);
    std::vector<Event> seen;
    auto subscription = pressure.subscribe([&](Event e) { seen.push_back(e); });
    scheduler.advance(2s);
    EXPECT_TRUE(seen.empty());  // normal from the start: no change
    writeFile(file, psi(12, 0));
    scheduler.advance(1999ms);
    EXPECT_TRUE(seen.empty());
    scheduler.advance(1ms);
    writeFile(file, psi(40, 25));
    scheduler.advance(2s);
    scheduler.advance(2s);  // unchanged: not reported again
    writeFile(file, psi(1, 0));
    scheduler.advance(2s);
    EXPECT_EQ(seen, (std::vector<Event>{Event::warning, Event::critical, Event::normal}));
    EXPECT_EQ(counting.made, 1) << "every read ran on one repeating timer";
    subscription.reset();
    writeFile(file, psi(40, 25));
    scheduler.advance(10s);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(scheduler.pendingCount(), 0u);

    // Without the file nothing is ever read or reported.
    LinuxMemoryPressure absent(scheduler, folder.path() / "absent");
    auto silent = absent.subscribe([&](Event e) { seen.push_back(e); });
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace vantorel::platform
