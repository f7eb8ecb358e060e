// The system's own mounts bound into a granted folder, in a user and mount namespace of a child
// process of the test's own: never walked, searched or read, and the grant's other files are still
// found. Where the kernel allows no such namespace the test is skipped and says so.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "files/grants/confined_io.h"
#include "files/grants/file_chunk_reader.h"
#include "files/grants/native_file_reference.h"
#include "search_fixture.h"

namespace vantorel::testing {
namespace {

constexpr int kNoNamespace = 77;

bool writeFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// A user and mount namespace of this (single-threaded, forked) process, mounts private.
bool enterNamespaces() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool rbind(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// The first regular file directly in a folder, if any.
std::optional<std::string> someFileIn(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) return it->path().filename().string();
    }
    return std::nullopt;
}

class GrantMounts : public SearchFixture {};

TEST_F(GrantMounts, TheSystemsOwnMountsBoundIntoAGrantAreNeverWalkedSearchedOrRead) {
    const auto root = tree.folder("Work");
    made("Work/report-plan.txt");
    const auto runFile = someFileIn("/run");

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string failures;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "\n";
        };
        if (!enterNamespaces()) ::_exit(kNoNamespace);
        // The system's /run as it is, /proc, and a tmpfs /run of this namespace with a file of ours.
        const bool bound = rbind("/run", root / "run-bind") && rbind("/proc", root / "proc-bind") &&
                           ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
                           writeFile("/run/report-run.txt", "runtime") && rbind("/run", root / "tmpfs-run-bind");
        if (!bound) ::_exit(kNoNamespace);
        // Granted in this namespace: a grant records the mount id, and mount ids are per namespace.
        manager->saveBookmark(root);
        const auto scope = [&] {
            auto made = files::NativeFolderScope::make(context(), scopeOf({selectionOf(root)}));
            return made ? *made : nullptr;
        }();
        if (!scope) {
            [[maybe_unused]] const auto written = ::write(pipeFds[1], "no scope\n", 9);
            ::_exit(1);
        }

        // The confined walk of a file scope: the grant's own file, nothing of the mounts.
        std::vector<std::string> visited;
        const auto walked = files::NativeScopedDirectoryScan::forEachFile(
            clock, *scope, {root}, {}, [](const fs::path&) { return true; },
            [&](const fs::path& file) -> core::Expected<void, NativeScopedSearchError> {
                visited.push_back(fs::relative(file, root).string());
                return {};
            });
        check(static_cast<bool>(walked), "the scoped walk failed");
        check(visited == std::vector<std::string>{"report-plan.txt"}, "the scoped walk visited more than the grant's file");

        // The walk of a search outside any scope.
        auto service = unscoped();
        const auto found = service->scanCommonDirectories("report", {}, std::nullopt, {});
        check(found && names(*found) == std::vector<std::string>{"report-plan.txt"},
              "the unscoped search found more than the grant's file");

        // Reads by path, outside a scope and inside one.
        const auto roots = manager->activeRoots();
        std::vector<fs::path> refused = {root / "tmpfs-run-bind/report-run.txt", root / "proc-bind" / std::to_string(::getpid()) / "status"};
        if (runFile) refused.push_back(root / "run-bind" / *runFile);
        for (const auto& file : refused) {
            check(!files::NativeFileReference::make(file, roots), "a reference was made to " + file.string());
            check(files::FileChunkReader::read(file, roots, 0, 1, std::nullopt).error ==
                      std::optional<std::string>("FOLDER_PERMISSION_REQUIRED"),
                  "a chunk was served from " + file.string());
            check(!files::NativeFileReference::make(file, scope->checkedRoots()),
                  "a scoped reference was made to " + file.string());
        }
        check(static_cast<bool>(files::NativeFileReference::make(root / "report-plan.txt", roots)),
              "the grant's own file was refused");
        [[maybe_unused]] const auto written = ::write(pipeFds[1], failures.data(), failures.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string failures;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no user and mount namespace with bind mounts here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, "");
}

// Which mounts are never entered, read from a mount table as the kernel writes it.
TEST(NeverEnteredMounts, ThePseudoFileSystemsAndTheSystemsRuntimeFoldersWhereverMounted) {
    const std::string table =
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "21 20 0:5 / /proc rw - proc proc rw\n"
        "22 20 0:6 / /dev rw - devtmpfs udev rw\n"
        "23 22 0:7 / /dev/shm rw - tmpfs tmpfs rw\n"
        "24 20 0:8 / /run rw - tmpfs tmpfs rw\n"
        "25 24 8:2 / /run/host rw - ext4 /dev/sda2 rw\n"
        "26 20 0:9 / /home/me/Work/proc\\040bind rw - proc proc rw\n"
        "27 20 0:8 /user /home/me/Work/run rw - tmpfs tmpfs rw\n"
        "28 20 0:10 / /tmp rw - tmpfs tmpfs rw\n"
        "29 20 8:1 /home/me/Music /home/me/Work/music rw - ext4 /dev/sda1 rw\n"
        "30 20 0:11 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n";
    const auto facts = files::confined::parseMountInfo(table);
    ASSERT_EQ(facts.size(), 11u);
    EXPECT_EQ(facts[6].mountPoint, "/home/me/Work/proc bind");
    EXPECT_EQ(facts[10].type, "cgroup2");
    EXPECT_EQ(files::confined::neverEnteredMounts(facts), (std::vector<std::uint64_t>{21, 22, 23, 24, 26, 27, 30}));

    // /run and /dev as folders of the root disk (one since covered by a tmpfs): binds of them are
    // never entered, other folders of that disk are.
    const std::string onDisk =
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "21 20 8:1 /run /home/me/Work/run rw - ext4 /dev/sda1 rw\n"
        "22 20 8:1 /run/lock /home/me/Work/lock rw - ext4 /dev/sda1 rw\n"
        "23 20 8:1 /srv /home/me/Work/srv rw - ext4 /dev/sda1 rw\n"
        "24 20 8:1 /dev /home/me/Work/dev rw - ext4 /dev/sda1 rw\n"
        "25 20 0:12 / /run rw - tmpfs tmpfs rw\n";
    EXPECT_EQ(files::confined::neverEnteredMounts(files::confined::parseMountInfo(onDisk)),
              (std::vector<std::uint64_t>{21, 22, 24, 25}));
}

}  // namespace
}  // namespace vantorel::testing
