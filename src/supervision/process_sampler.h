#pragma once
// Raw, cumulative resource counters of this user's processes, and the process group of one
// supervised application: the anchor, its descendants, every process the session has seen that
// still runs, and every process whose name contains one of the application's patterns. The
// network counters come from a cache that a background refresh replaces whole (the characters each
// process passed through read and write calls, the stand-in for per-process network bytes); a
// tick reads the counters of the refresh the previous tick started. Main thread, except the
// refresh's background work.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process_table.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::supervision {

struct ProcessSnapshot {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string name;
    std::uint64_t cpuTimeNs = 0;
    std::uint64_t diskBytesRead = 0;
    std::uint64_t diskBytesWritten = 0;
    std::uint64_t netBytesReceived = 0;
    std::uint64_t netBytesSent = 0;
    // Nanoseconds after boot; with the pid it names one process.
    std::optional<std::uint64_t> startTimeNs;
    std::int64_t sampledAt = 0;  // wall milliseconds
};

// One reading of the whole table.
struct ProcessTableSample {
    std::map<std::int32_t, ProcessSnapshot> processes;
    // When the table was read, on the clock of the start times.
    std::optional<std::uint64_t> readAtNs;
    std::int64_t sampledAt = 0;  // wall milliseconds
};

struct ProcessGroupSample {
    std::int32_t anchorPid = 0;
    std::optional<std::string> anchorBundleId;
    std::vector<ProcessSnapshot> processes;
    std::uint64_t totalCpuTimeNs = 0;
    std::uint64_t totalDiskBytesRead = 0;
    std::uint64_t totalDiskBytesWritten = 0;
    std::uint64_t totalNetBytesReceived = 0;
    std::uint64_t totalNetBytesSent = 0;
    std::int64_t sampledAt = 0;      // wall milliseconds, taken when the group was built
    std::int64_t sampledUptime = 0;  // uptime milliseconds, for the interval between two samples
    std::optional<std::uint64_t> tableReadAtNs;
};

// What the group consumed between two samples, process by process: a process present in both
// (same pid and start time) adds what its counters grew (a counter that went back adds 0); one
// started after the earlier table was read adds all of its counters; every other process adds 0.
// Members that ended in between take nothing away from the others.
struct GroupCounters {
    std::uint64_t cpuTimeNs = 0;
    std::uint64_t diskBytesRead = 0;
    std::uint64_t diskBytesWritten = 0;
    std::uint64_t netBytesReceived = 0;
    std::uint64_t netBytesSent = 0;
};
GroupCounters consumedBetween(const ProcessGroupSample& earlier, const ProcessGroupSample& later);

class ProcessSampler {
public:
    ProcessSampler(core::Scheduler& scheduler, std::shared_ptr<platform::ProcessTable> table);
    ProcessSampler(const ProcessSampler&) = delete;
    ProcessSampler& operator=(const ProcessSampler&) = delete;

    // Every process of this user; empty (after a log line) when the table cannot be listed.
    ProcessTableSample sampleAllProcesses();
    ProcessGroupSample buildProcessGroup(std::int32_t anchorPid, const std::optional<std::string>& anchorBundleId,
                                         const std::set<std::int32_t>& knownPids,
                                         const std::set<std::string>& processNamePatterns,
                                         const ProcessTableSample& all) const;
    // Starts one refresh of the network counters in the background and returns at once. A refresh
    // that cannot list the table keeps the cache.
    void refreshNetworkStats();

    // Decimal units: "999B", "1.5KB", "2.0MB", "3.1GB".
    static std::string formatBytes(double bytes);

    // A copy of the cache (tests).
    std::map<std::int32_t, platform::TransferCounters> cachedNetStats() const;

private:
    struct NetCache {
        mutable std::mutex lock;
        std::map<std::int32_t, platform::TransferCounters> stats;
    };

    core::Scheduler& scheduler_;
    std::shared_ptr<platform::ProcessTable> table_;
    // Shared with the refresh under way, which holds it weakly.
    std::shared_ptr<NetCache> cache_ = std::make_shared<NetCache>();
};

}  // namespace vantorel::supervision
