#include "platform/fake/fake_process_table.h"

namespace vantorel::platform {

core::Expected<ProcessTableReading, int> FakeProcessTable::read() {
    std::lock_guard lock(mutex_);
    ++reads;
    if (failure != 0) return core::unexpected(failure);
    ProcessTableReading reading;
    reading.readAtNs = now_;
    for (const auto& [pid, process] : processes_) reading.processes.push_back(process.record);
    return reading;
}

core::Expected<std::map<std::int32_t, TransferCounters>, int> FakeProcessTable::transferCounters() {
    std::lock_guard lock(mutex_);
    ++transferReads;
    if (failure != 0) return core::unexpected(failure);
    std::map<std::int32_t, TransferCounters> out;
    for (const auto& [pid, process] : processes_)
        out.emplace(pid, TransferCounters{process.record.startTimeNs, process.received, process.sent});
    return out;
}

ProcessRecord& FakeProcessTable::add(std::int32_t pid, std::int32_t ppid, std::string name) {
    std::lock_guard lock(mutex_);
    Process process;
    process.record.pid = pid;
    process.record.ppid = ppid;
    process.record.name = std::move(name);
    process.record.startTimeNs = now_;
    auto& slot = processes_[pid];
    slot = std::move(process);
    return slot.record;
}

ProcessRecord* FakeProcessTable::find(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second.record;
}

void FakeProcessTable::remove(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

void FakeProcessTable::burn(std::int32_t pid, std::uint64_t cpuNs) {
    std::lock_guard lock(mutex_);
    if (const auto it = processes_.find(pid); it != processes_.end()) it->second.record.cpuTimeNs += cpuNs;
}

void FakeProcessTable::transfer(std::int32_t pid, std::uint64_t received, std::uint64_t sent) {
    std::lock_guard lock(mutex_);
    if (const auto it = processes_.find(pid); it != processes_.end()) {
        it->second.received += received;
        it->second.sent += sent;
    }
}

void FakeProcessTable::advance(std::uint64_t ns) {
    std::lock_guard lock(mutex_);
    now_ += ns;
}

}  // namespace vantorel::platform
