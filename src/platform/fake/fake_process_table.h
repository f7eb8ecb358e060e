#pragma once
// A process table in memory: tests add, change and end processes and make the table unlistable.
// Safe to read from the background thread of the transfer-counter refresh.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/process_table.h"

namespace vantorel::platform {

class FakeProcessTable final : public ProcessTable {
public:
    struct Process {
        ProcessRecord record;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };

    core::Expected<ProcessTableReading, int> read() override;
    core::Expected<std::map<std::int32_t, TransferCounters>, int> transferCounters() override;

    // Adds (or replaces) a process started now; returns its record for further changes.
    ProcessRecord& add(std::int32_t pid, std::int32_t ppid, std::string name);
    ProcessRecord* find(std::int32_t pid);
    void remove(std::int32_t pid);
    // Adds CPU time to a process.
    void burn(std::int32_t pid, std::uint64_t cpuNs);
    void transfer(std::int32_t pid, std::uint64_t received, std::uint64_t sent);
    // Moves the table's clock (the start times of processes added later, and readAtNs).
    void advance(std::uint64_t ns);

    // Non-zero: every read fails with this errno.
    int failure = 0;
    int reads = 0;
    int transferReads = 0;

private:
    std::mutex mutex_;
    std::map<std::int32_t, Process> processes_;
    std::uint64_t now_ = 1'000'000'000'000;  // 1000 s after boot
};

}  // namespace vantorel::platform
