#pragma once
// The processes of this user with their cumulative resource counters, as activity supervision
// samples them. linux/ reads a /proc tree (the system's, or a fake one in tests); fake/ keeps the
// table in memory. Processes of other users are never listed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"

namespace vantorel::platform {

struct ProcessRecord {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string name;  // the kernel's short command name
    // User plus system CPU time since the process started.
    std::uint64_t cpuTimeNs = 0;
    // When the process started, nanoseconds after boot; with the pid it names one process.
    std::optional<std::uint64_t> startTimeNs;
    // Bytes the process made the storage layer read and write (0 when they cannot be read).
    std::uint64_t storageBytesRead = 0;
    std::uint64_t storageBytesWritten = 0;
    bool operator==(const ProcessRecord&) const = default;
};

struct ProcessTableReading {
    std::vector<ProcessRecord> processes;
    // Nanoseconds after boot when the table was read, on the clock of the start times.
    std::optional<std::uint64_t> readAtNs;
};

// The characters a process passed through read and write calls of any kind (files, pipes,
// sockets): the stand-in for per-process network counters.
struct TransferCounters {
    std::optional<std::uint64_t> startTimeNs;
    std::uint64_t received = 0;  // read characters
    std::uint64_t sent = 0;      // written characters
    bool operator==(const TransferCounters&) const = default;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Every process of this user; the errno of the failure when the table cannot be listed.
    // May be called from any thread.
    virtual core::Expected<ProcessTableReading, int> read() = 0;
    // The transfer counters of every process of this user; the errno when the table cannot be
    // listed. May be called from any thread.
    virtual core::Expected<std::map<std::int32_t, TransferCounters>, int> transferCounters() = 0;
};

// A /proc tree: /proc/<pid>/stat for the parent, name, CPU ticks and start time,
// /proc/<pid>/io for the byte counters, <root>/uptime for the reading's time; a process folder
// not owned by `uid` is skipped.
class ProcProcessTable final : public ProcessTable {
public:
    ProcProcessTable(std::string root, std::uint32_t uid, long clockTicksPerSecond);
    // The system's /proc for the real user of this process.
    static ProcProcessTable system();

    core::Expected<ProcessTableReading, int> read() override;
    core::Expected<std::map<std::int32_t, TransferCounters>, int> transferCounters() override;

private:
    std::uint64_t ticksToNs(std::uint64_t ticks) const;

    const std::string root_;
    const std::uint32_t uid_;
    const long ticksPerSecond_;
};

}  // namespace vantorel::platform
