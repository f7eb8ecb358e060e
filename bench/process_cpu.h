#pragma once
// Processor time and memory of this process and of others, for the benches that report where
// they went.
#include <sys/resource.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <fstream>
#include <optional>
#include <string>

namespace vantorel::bench {

// User and system seconds this process has used so far.
inline double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a process's /proc/<pid>/stat says of it; none once it is gone.
struct ProcStat {
    qint64 parent = 0;
    double cpuSeconds = 0;          // user and system
    double childrenCpuSeconds = 0;  // of its ended, reaped children
};
inline std::optional<ProcStat> readProcStat(const QString& statPath) {
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    // The fields after the command name (which may hold spaces) start after its closing parenthesis.
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15) return std::nullopt;
    const double tick = double(sysconf(_SC_CLK_TCK));
    return ProcStat{fields[1].toLongLong(), double(fields[11].toLongLong() + fields[12].toLongLong()) / tick,
                    double(fields[13].toLongLong() + fields[14].toLongLong()) / tick};
}

// Kilobytes of one /proc/<pid>/status line ("VmRSS:   34120 kB"); -1 when absent.
inline long statusKilobytes(qint64 pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace vantorel::bench
