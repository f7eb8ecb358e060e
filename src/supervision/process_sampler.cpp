#include "supervision/process_sampler.h"

#include <QString>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "core/log.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace vantorel::supervision {

namespace {

constexpr const char* kTag = "ProcessSampler";

std::uint64_t grown(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

GroupCounters consumedBetween(const ProcessGroupSample& earlier, const ProcessGroupSample& later) {
    std::unordered_map<std::int32_t, const ProcessSnapshot*> before;
    for (const auto& p : earlier.processes) before.emplace(p.pid, &p);
    GroupCounters sum;
    for (const auto& p : later.processes) {
        const auto found = before.find(p.pid);
        if (found != before.end() && found->second->startTimeNs == p.startTimeNs) {
            const ProcessSnapshot& q = *found->second;
            sum.cpuTimeNs += grown(q.cpuTimeNs, p.cpuTimeNs);
            sum.diskBytesRead += grown(q.diskBytesRead, p.diskBytesRead);
            sum.diskBytesWritten += grown(q.diskBytesWritten, p.diskBytesWritten);
            sum.netBytesReceived += grown(q.netBytesReceived, p.netBytesReceived);
            sum.netBytesSent += grown(q.netBytesSent, p.netBytesSent);
        } else if (p.startTimeNs && earlier.tableReadAtNs && *p.startTimeNs > *earlier.tableReadAtNs) {
            // Everything it has done, it did since the earlier sample.
            sum.cpuTimeNs += p.cpuTimeNs;
            sum.diskBytesRead += p.diskBytesRead;
            sum.diskBytesWritten += p.diskBytesWritten;
            sum.netBytesReceived += p.netBytesReceived;
            sum.netBytesSent += p.netBytesSent;
        }
    }
    return sum;
}

ProcessSampler::ProcessSampler(core::Scheduler& scheduler, std::shared_ptr<platform::ProcessTable> table)
    : scheduler_(scheduler), table_(std::move(table)) {}

ProcessTableSample ProcessSampler::sampleAllProcesses() {
    ProcessTableSample sample;
    sample.sampledAt = scheduler_.clock().wallMillis();
    if (!table_) return sample;
    const auto reading = table_->read();
    if (!reading) {
        core::log(kTag, "sysctl size query failed: " + std::to_string(reading.error()));
        return sample;
    }
    sample.readAtNs = reading->readAtNs;
    std::map<std::int32_t, platform::TransferCounters> net;
    {
        std::lock_guard lock(cache_->lock);
        net = cache_->stats;
    }
    for (const auto& record : reading->processes) {
        ProcessSnapshot snapshot;
        snapshot.pid = record.pid;
        snapshot.ppid = record.ppid;
        snapshot.name = record.name;
        snapshot.cpuTimeNs = record.cpuTimeNs;
        snapshot.diskBytesRead = record.storageBytesRead;
        snapshot.diskBytesWritten = record.storageBytesWritten;
        snapshot.startTimeNs = record.startTimeNs;
        snapshot.sampledAt = sample.sampledAt;
        // Counters of an earlier process under the same pid are not this one's.
        if (const auto counters = net.find(record.pid);
            counters != net.end() && counters->second.startTimeNs == record.startTimeNs) {
            snapshot.netBytesReceived = counters->second.received;
            snapshot.netBytesSent = counters->second.sent;
        }
        sample.processes[record.pid] = std::move(snapshot);
    }
    return sample;
}

ProcessGroupSample ProcessSampler::buildProcessGroup(std::int32_t anchorPid,
                                                     const std::optional<std::string>& anchorBundleId,
                                                     const std::set<std::int32_t>& knownPids,
                                                     const std::set<std::string>& processNamePatterns,
                                                     const ProcessTableSample& all) const {
    ProcessGroupSample group;
    group.anchorPid = anchorPid;
    group.anchorBundleId = anchorBundleId;
    group.sampledAt = scheduler_.clock().wallMillis();
    group.sampledUptime = scheduler_.clock().uptimeMillis();
    group.tableReadAtNs = all.readAtNs;

    std::set<std::int32_t> members;
    if (all.processes.count(anchorPid) != 0) members.insert(anchorPid);
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
    for (const auto& [pid, snapshot] : all.processes) children[snapshot.ppid].push_back(pid);
    // Descendants of the anchor, breadth first, each visited once (also when the anchor is gone).
    std::deque<std::int32_t> queue{anchorPid};
    while (!queue.empty()) {
        const std::int32_t parent = queue.front();
        queue.pop_front();
        const auto found = children.find(parent);
        if (found == children.end()) continue;
        for (const std::int32_t child : found->second)
            if (members.insert(child).second) queue.push_back(child);
    }
    // Re-parented members stay by their pid.
    for (const std::int32_t pid : knownPids)
        if (all.processes.count(pid) != 0) members.insert(pid);
    if (!processNamePatterns.empty()) {
        std::vector<QString> patterns;
        for (const auto& p : processNamePatterns) patterns.push_back(QString::fromStdString(p));
        for (const auto& [pid, snapshot] : all.processes) {
            if (members.count(pid) != 0) continue;
            const QString name = QString::fromStdString(snapshot.name);
            for (const auto& pattern : patterns) {
                if (name.contains(pattern, Qt::CaseInsensitive)) {
                    members.insert(pid);
                    break;
                }
            }
        }
    }
    for (const std::int32_t pid : members) {
        const ProcessSnapshot& p = all.processes.at(pid);
        group.processes.push_back(p);
        group.totalCpuTimeNs += p.cpuTimeNs;
        group.totalDiskBytesRead += p.diskBytesRead;
        group.totalDiskBytesWritten += p.diskBytesWritten;
        group.totalNetBytesReceived += p.netBytesReceived;
        group.totalNetBytesSent += p.netBytesSent;
    }
    return group;
}

void ProcessSampler::refreshNetworkStats() {
    if (!table_) return;
    struct Outcome {
        std::optional<int> failure;
        std::size_t count = 0;
        double received = 0;
        double sent = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    std::weak_ptr<NetCache> weakCache = cache_;
    scheduler_.runInBackground(
        [weakCache, table = table_, outcome] {
            // The sampler is gone: nothing to refresh.
            if (weakCache.expired()) return;
            auto counters = table->transferCounters();
            if (!counters) {
                outcome->failure = counters.error();
                return;
            }
            for (const auto& [pid, c] : *counters) {
                outcome->received += static_cast<double>(c.received);
                outcome->sent += static_cast<double>(c.sent);
            }
            outcome->count = counters->size();
            if (const auto cache = weakCache.lock()) {
                std::lock_guard lock(cache->lock);
                cache->stats = std::move(*counters);
            }
        },
        [weakCache, outcome] {
            if (weakCache.expired()) return;
            if (outcome->failure) {
                core::log(kTag, "network stats refresh failed: " + std::to_string(*outcome->failure) +
                                    " — keeping the previous counters");
            } else if (outcome->count > 0) {
                core::log(kTag, "🌐 Network stats: " + std::to_string(outcome->count) +
                                    " procs, rx=" + formatBytes(outcome->received) + ", tx=" + formatBytes(outcome->sent));
            }
        });
}

std::string ProcessSampler::formatBytes(double bytes) {
    if (bytes >= 1e9) return core::fixedDecimal(bytes / 1e9, 1) + "GB";
    if (bytes >= 1e6) return core::fixedDecimal(bytes / 1e6, 1) + "MB";
    if (bytes >= 1000) return core::fixedDecimal(bytes / 1000, 1) + "KB";
    return core::fixedDecimal(bytes, 0) + "B";
}

std::map<std::int32_t, platform::TransferCounters> ProcessSampler::cachedNetStats() const {
    std::lock_guard lock(cache_->lock);
    return cache_->stats;
}

}  // namespace vantorel::supervision
