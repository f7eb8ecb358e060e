// Mounts in a granted folder, in a mount namespace of a child process of the test's own: the
// system's own mounts bound into a grant are never walked, searched or read, and the grant's other
// files are still found; an entry bound in during a walk onto a mount id handed out again is not
// taken for the mount it had; and on a real ext4 file system a folder made again where the granted
// one was, with its inode, is never served. Where the kernel allows no such namespace (or mount)
// the test is skipped and says so.
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "files/grants/confined_io.h"
#include "files/grants/file_chunk_reader.h"
#include "files/grants/native_file_reference.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/search/native_scoped_file_match.h"
#include "platform/fake/fake_file_identities.h"
#include "search_fixture.h"

namespace vantorel::testing {
namespace {

constexpr int kNoNamespace = 77;
constexpr int kCannotShow = 78;  // the kernel did not do what the test needs to show the case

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

// What a child process said: its exit code and the failures it wrote.
struct ChildOutcome {
    int code = -1;
    std::string failures;
};

// Runs `body` in a forked child that reports its failures (one line each) through a pipe and exits
// with what `body` returns.
ChildOutcome inChild(const std::function<int(std::string& failures)>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string failures;
        const int code = body(failures);
        [[maybe_unused]] const auto written = ::write(pipeFds[1], failures.data(), failures.size());
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        outcome.failures.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    return outcome;
}

std::uint64_t mountIdOf(const fs::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return 0;
    return stx.stx_mnt_id;
}

// A loop device attached to an image; it detaches itself once unmounted and closed.
struct Loop {
    std::string device;
    core::UniqueFd fd;  // held until the image is mounted
};

// `image` attached to a free loop device; none when that cannot be done here.
std::optional<Loop> attachLoop(const fs::path& image) {
    core::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return std::nullopt;
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return std::nullopt;
    const std::string device = "/dev/loop" + std::to_string(number);
    core::UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    core::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop || !backing || ::ioctl(loop.get(), LOOP_SET_FD, backing.get()) != 0) return std::nullopt;
    struct loop_info64 info {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.get(), LOOP_SET_STATUS64, &info) != 0) {
        ::ioctl(loop.get(), LOOP_CLR_FD, 0);
        return std::nullopt;
    }
    return Loop{device, std::move(loop)};
}

// A small ext4 file system in a file, made by mkfs.ext4; false when it cannot be made here.
bool makeExt4Image(const fs::path& image) {
    const char* mkfs = "/usr/sbin/mkfs.ext4";
    if (::access(mkfs, X_OK) != 0) return false;
    {
        std::ofstream out(image);
    }
    if (::truncate(image.c_str(), 4 << 20) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = image.string();
    char* argv[] = {const_cast<char*>(mkfs), const_cast<char*>("-q"), const_cast<char*>("-F"), path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const bool spawned = ::posix_spawn(&pid, mkfs, &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class GrantMounts : public SearchFixture {};

TEST_F(GrantMounts, TheSystemsOwnMountsBoundIntoAGrantAreNeverWalkedSearchedOrRead) {
    const auto root = tree.folder("Work");
    made("Work/report-plan.txt");
    const auto runFile = someFileIn("/run");

    const auto outcome = inChild([&](std::string& failures) {
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "\n";
        };
        if (!enterNamespaces()) return kNoNamespace;
        // The system's /run as it is, /proc, and a tmpfs /run of this namespace with a file of ours.
        const bool bound = rbind("/run", root / "run-bind") && rbind("/proc", root / "proc-bind") &&
                           ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
                           writeFile("/run/report-run.txt", "runtime") && rbind("/run", root / "tmpfs-run-bind");
        if (!bound) return kNoNamespace;
        // Granted in this namespace: a grant records the mount id, and mount ids are per namespace.
        manager->saveBookmark(root);
        const auto scope = [&] {
            auto made = files::NativeFolderScope::make(context(), scopeOf({selectionOf(root)}));
            return made ? *made : nullptr;
        }();
        if (!scope) {
            failures += "no scope\n";
            return 1;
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
        return 0;
    });
    if (outcome.code == kNoNamespace) GTEST_SKIP() << "no user and mount namespace with bind mounts here";
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.failures, "");
}

// A file of the system's /run bound, while a walk lists a folder, onto an entry of that folder, on
// the id of a mount unmounted just before: the entry is looked up as the mount it is now, never as
// the ordinary mount that id named when the table was last read, and is not walked.
TEST_F(GrantMounts, AnEntryBoundInDuringAWalkOnAMountIdHandedOutAgainIsNeverWalked) {
    const auto root = tree.folder("Work");
    const auto inner = tree.folder("Work/inner");
    const auto spare = tree.folder("spare");
    const auto outcome = inChild([&](std::string& failures) {
        if (!enterNamespaces()) return kNoNamespace;
        // A tmpfs /run of this namespace, and two ordinary tmpfs mounts: one in the grant, one outside.
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || !writeFile("/run/report-run.txt", "runtime") ||
            ::mount("tmpfs", inner.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", spare.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            !writeFile((inner / "one.txt").c_str(), "one") || !writeFile((inner / "two.txt").c_str(), "two"))
            return kNoNamespace;
        const auto spareId = mountIdOf(spare);
        manager->saveBookmark(root);
        auto scope = files::NativeFolderScope::make(context(), scopeOf({selectionOf(root)}));
        if (!scope) {
            failures += "no scope\n";
            return 1;
        }
        std::vector<std::string> visited;
        bool reused = false;
        const auto walked = files::NativeScopedDirectoryScan::forEachFile(
            clock, **scope, {root}, {}, [](const fs::path&) { return true; },
            [&](const fs::path& file) -> core::Expected<void, NativeScopedSearchError> {
                visited.push_back(file.filename().string());
                if (visited.size() == 1) {
                    const auto other = inner / (file.filename() == "one.txt" ? "two.txt" : "one.txt");
                    reused = ::umount(spare.c_str()) == 0 &&
                             ::mount("/run/report-run.txt", other.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                             mountIdOf(other) == spareId;
                }
                return {};
            });
        if (!reused) return kCannotShow;
        if (!walked) failures += "the walk failed\n";
        if (visited.size() != 1) failures += "the file bound in was walked\n";
        return 0;
    });
    if (outcome.code == kNoNamespace) GTEST_SKIP() << "no user and mount namespace with tmpfs and bind mounts here";
    if (outcome.code == kCannotShow) GTEST_SKIP() << "the kernel did not hand the unmounted mount's id out again";
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.failures, "");
}

// On a real ext4 file system (a small image loop-mounted in a mount namespace of a child process) a
// folder one level below another is removed and made again until the file system hands out its
// inode again: the folder made again is not the grant, whatever reaches it, and after a restart
// its bookmark does not resolve.
TEST_F(GrantMounts, OnExt4AFolderMadeAgainWithTheGrantedOnesInodeIsNeverServed) {
    const auto image = tree.path() / "grant.ext4";
    if (!makeExt4Image(image)) GTEST_SKIP() << "no ext4 image can be made here (mkfs.ext4)";
    const auto mounted = tree.folder("ext4");
    const auto outcome = inChild([&](std::string& failures) {
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "\n";
        };
        // ext4 mounts only from the first user namespace: this needs root.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNoNamespace;
        auto loop = attachLoop(image);
        if (!loop || ::mount(loop->device.c_str(), mounted.c_str(), "ext4", 0, nullptr) != 0) return kNoNamespace;
        loop.reset();
        const auto docs = mounted / "parent/Docs";
        fs::create_directories(docs);
        writeFile((docs / "notes.txt").c_str(), "granted bytes");
        manager->saveBookmark(docs);
        const auto selection = scopeOf({selectionOf(docs)});
        auto scope = files::NativeFolderScope::make(context(), selection);
        if (!scope) {
            failures += "no scope\n";
            return 1;
        }
        auto reference = files::NativeFileReference::make(docs / "notes.txt", (*scope)->checkedRoots());
        files::NativeScopedFileRegistry registry{[] { return 1000.0; }};
        const files::NativeScopedFileClientContext client{{"attempt-1", "owner-1", "session-1"}, "client-1"};
        if (!reference) {
            failures += "no reference\n";
            return 1;
        }
        const auto issued = registry.install(
            {{docs / "notes.txt", std::move(*reference), protocol::FileKind::other, 0.5}}, client, selection, false);
        if (!issued || issued->size() != 1) {
            failures += "no ticket\n";
            return 1;
        }
        const auto granted = platform::FakeFileIdentities::kernelFactsAt(docs.string()).value();
        // Nothing holds the folder open any more: its inode is free to be handed out again.
        scope->reset();

        bool repeated = false;
        for (int tries = 0; tries < 64 && !repeated; ++tries) {
            fs::remove_all(docs);
            fs::create_directory(docs);
            const auto made = platform::FakeFileIdentities::kernelFactsAt(docs.string());
            repeated = made && made->inode == granted.inode;
        }
        if (!repeated) return kCannotShow;
        writeFile((docs / "notes.txt").c_str(), "another folder's bytes");
        const auto made = platform::FakeFileIdentities::kernelFactsAt(docs.string()).value();
        check(made.device == granted.device, "made again on another device");
        check(made.handle && made.handle != granted.handle, "the file system gave it the same handle");

        check(manager->activeURLs() == std::vector<fs::path>{docs}, "not listed as under access");
        const auto& bookmark = manager->activeBookmarkBindings().at(0);
        const auto resolved = files::resolveFolderBookmark(bookmark.data);
        check(!resolved && resolved.error() == ESTALE, "the bookmark resolves");
        const auto fd = files::confined::openFolder(docs.string(), O_RDONLY);
        check(fd && !manager->activeRoots().holds(fd->get(), docs.string()), "the granted roots hold it");
        check(!files::NativeFolderRoot::open(bookmark), "it opens as the grant's root");
        const auto listed = catalog();
        check(listed && listed->result().folders->empty() && listed->result().unavailableCount == 1,
              "the catalogue lists it");
        check(!files::NativeFileReference::make(docs / "notes.txt", manager->activeRoots()), "its file is referenced");
        check(files::FileChunkReader::read(docs / "notes.txt", manager->activeRoots(), 0, 100, std::nullopt).error ==
                  std::optional<std::string>("FOLDER_PERMISSION_REQUIRED"),
              "its file is read");
        const auto builtNow = files::NativeFolderScope::make(context(), selection);
        check(!builtNow && builtNow.error() == files::NativeFolderGrantError::unavailable, "a scope built now opens");
        const auto ticket = registry.ticket(issued->front().fileId, client, selection.fingerprint);
        check(!ticket && std::get_if<files::NativeFolderGrantError>(&ticket.error()) &&
                  std::get<files::NativeFolderGrantError>(ticket.error()) == files::NativeFolderGrantError::expired,
              "the ticket still resolves");
        files::BookmarkManager restarted(preferences,
                                         files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
        restarted.loadAndAccessBookmarks();
        check(restarted.activeURLs().empty(), "a restart resolves the bookmark");
        return 0;
    });
    if (outcome.code == kNoNamespace)
        GTEST_SKIP() << "no mount namespace with a loop-mounted ext4 image here (it needs root and a loop device)";
    if (outcome.code == kCannotShow) GTEST_SKIP() << "ext4 did not hand the folder's inode out again in 64 tries";
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.failures, "");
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
