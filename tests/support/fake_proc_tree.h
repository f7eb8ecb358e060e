#pragma once
// A /proc tree of fake processes in a folder of its own: each process folder with the files a
// reader looks at (status, cmdline and the exe link; stat; io), roots of their own, and the tree's
// uptime (100 s to begin with).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace vantorel::testing {

// A process of `uid` running `exe` in the /proc tree at `root`: its status, command line and
// executable link.
inline void addFakeProcess(const std::filesystem::path& root, const std::string& pid, const std::string& exe,
                           unsigned uid, char state = 'S', const std::string& cmdline = std::string("vantorel\0", 9)) {
    const std::filesystem::path folder = root / pid;
    writeText(folder / "status", "Name:\tx\nState:\t" + std::string(1, state) + " (x)\nUid:\t" + std::to_string(uid) +
                                     "\t" + std::to_string(uid) + "\t0\t0\n");
    writeText(folder / "cmdline", cmdline);
    std::filesystem::create_symlink(exe, folder / "exe");
}

class FakeProcTree {
public:
    FakeProcTree() : root(temp.path() / "proc") {
        std::filesystem::create_directories(root);
        uptime(100.0);
    }

    void add(const std::string& pid, const std::string& exe, unsigned uid, char state = 'S',
             const std::string& cmdline = std::string("vantorel\0", 9)) {
        addFakeProcess(root, pid, exe, uid, state, cmdline);
    }
    void add(std::int32_t pid, const std::string& exe, unsigned uid, char state = 'S',
             const std::string& cmdline = std::string("vantorel\0", 9)) {
        add(std::to_string(pid), exe, uid, state, cmdline);
    }
    // A root folder for process `pid`: a password database naming `home` as the home of `uid`.
    std::filesystem::path giveRoot(const std::string& pid, const std::string& home, unsigned uid) {
        const std::filesystem::path folder = temp.path() / ("root-" + pid);
        writeText(folder / "etc" / "passwd", "daemon:x:" + std::to_string(uid + 7) + ":1:daemon:/usr/sbin:/bin/sh\nme:x:" +
                                                 std::to_string(uid) + ":100::" + home + ":/bin/sh\n");
        std::filesystem::create_symlink(folder, root / pid / "root");
        return folder;
    }

    // A process by its stat line: name, parent, CPU ticks and start time.
    void process(std::int32_t pid, const std::string& comm, std::int32_t ppid, std::uint64_t utime,
                 std::uint64_t stime, std::uint64_t start, char state = 'S') {
        writeText(root / std::to_string(pid) / "stat",
                  std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
                      " 1 1 0 -1 4194304 0 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
                      " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 100\n");
    }
    void io(std::int32_t pid, std::uint64_t rchar, std::uint64_t wchar, std::uint64_t read, std::uint64_t write) {
        writeText(root / std::to_string(pid) / "io",
                  "rchar: " + std::to_string(rchar) + "\nwchar: " + std::to_string(wchar) +
                      "\nsyscr: 1\nsyscw: 1\nread_bytes: " + std::to_string(read) +
                      "\nwrite_bytes: " + std::to_string(write) + "\ncancelled_write_bytes: 0\n");
    }
    void end(std::int32_t pid) { std::filesystem::remove_all(root / std::to_string(pid)); }
    void uptime(double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f 90.00\n", seconds);
        writeText(root / "uptime", text);
    }

    TempDir temp;
    std::filesystem::path root;
};

}  // namespace vantorel::testing
