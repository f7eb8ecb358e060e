#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/linux/proc_files.h"
#include "platform/process_table.h"
#include "platform/running_applications.h"

namespace vantorel::platform {

namespace {

constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kIoLimit = 1024;

// Seconds with a fraction ("12345.67 …") as nanoseconds.
std::optional<std::uint64_t> uptimeNs(const std::string& text) {
    std::uint64_t seconds = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(begin, end, seconds);
    if (error != std::errc() || next == begin) return std::nullopt;
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1'000'000'000;
    if (next != end && *next == '.') {
        ++next;
        while (next != end && *next >= '0' && *next <= '9') {
            if (scale > 1) {
                scale /= 10;
                fraction += static_cast<std::uint64_t>(*next - '0') * scale;
            }
            ++next;
        }
    }
    if (seconds > std::numeric_limits<std::uint64_t>::max() / 1'000'000'000) return std::nullopt;
    return seconds * 1'000'000'000 + fraction;
}

}  // namespace

ProcProcessTable::ProcProcessTable(std::string root, std::uint32_t uid, long clockTicksPerSecond)
    : root_(std::move(root)), uid_(uid), ticksPerSecond_(clockTicksPerSecond > 0 ? clockTicksPerSecond : 100) {}

ProcProcessTable ProcProcessTable::system() { return ProcProcessTable("/proc", ::getuid(), ::sysconf(_SC_CLK_TCK)); }

std::uint64_t ProcProcessTable::ticksToNs(std::uint64_t ticks) const {
    const auto perTick = static_cast<std::uint64_t>(1'000'000'000 / ticksPerSecond_);
    if (perTick != 0 && ticks > std::numeric_limits<std::uint64_t>::max() / perTick)
        return std::numeric_limits<std::uint64_t>::max();
    return ticks * perTick;
}

core::Expected<ProcessTableReading, int> ProcProcessTable::read() {
    const auto pids = proc::listProcessIds(root_);
    if (!pids) return core::unexpected(pids.error());
    ProcessTableReading reading;
    if (const auto uptime = proc::readSmallFile(root_ + "/uptime", 256)) reading.readAtNs = uptimeNs(*uptime);
    reading.processes.reserve(pids->size());
    for (const std::int32_t pid : *pids) {
        const std::string folder = root_ + "/" + std::to_string(pid);
        struct stat info {};
        // Gone since the listing, or another user's: not listed.
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid_) continue;
        const auto statText = proc::readSmallFile(folder + "/stat", kStatLimit);
        if (!statText) continue;
        const auto fields = proc::parseStat(*statText);
        if (!fields || fields->state == 'Z' || fields->state == 'X') continue;
        ProcessRecord record;
        record.pid = pid;
        record.ppid = fields->ppid;
        record.name = fields->comm;
        record.cpuTimeNs = ticksToNs(fields->utimeTicks) + ticksToNs(fields->stimeTicks);
        record.startTimeNs = ticksToNs(fields->startTicks);
        // Unreadable counters (a process that changed its credentials) stay 0.
        if (const auto io = proc::readSmallFile(folder + "/io", kIoLimit)) {
            record.storageBytesRead = proc::keyedCounter(*io, "read_bytes").value_or(0);
            record.storageBytesWritten = proc::keyedCounter(*io, "write_bytes").value_or(0);
        }
        reading.processes.push_back(std::move(record));
    }
    return reading;
}

core::Expected<std::map<std::int32_t, TransferCounters>, int> ProcProcessTable::transferCounters() {
    const auto pids = proc::listProcessIds(root_);
    if (!pids) return core::unexpected(pids.error());
    std::map<std::int32_t, TransferCounters> counters;
    for (const std::int32_t pid : *pids) {
        const std::string folder = root_ + "/" + std::to_string(pid);
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid_) continue;
        const auto io = proc::readSmallFile(folder + "/io", kIoLimit);
        if (!io) continue;
        const auto received = proc::keyedCounter(*io, "rchar");
        const auto sent = proc::keyedCounter(*io, "wchar");
        if (!received || !sent) continue;
        TransferCounters entry;
        entry.received = *received;
        entry.sent = *sent;
        if (const auto statText = proc::readSmallFile(folder + "/stat", kStatLimit))
            if (const auto fields = proc::parseStat(*statText)) entry.startTimeNs = ticksToNs(fields->startTicks);
        counters.emplace(pid, entry);
    }
    return counters;
}

bool isLiveProcessOfThisUser(std::int32_t pid) {
    if (pid <= 0) return false;
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
    const auto text = proc::readSmallFile(folder + "/stat", kStatLimit);
    const auto fields = text ? proc::parseStat(*text) : std::nullopt;
    return fields && fields->state != 'Z' && fields->state != 'X';
}

}  // namespace vantorel::platform
