// The power lock on real files in a temporary folder, within one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_persistence.h"
#include "authority/native_power_reservation.h"
#include "core/unique_fd.h"
#include "power_test_support.h"
#include "support/temp_home.h"

namespace vantorel::authority {
namespace {

namespace fs = std::filesystem;
using Error = NativePowerIntentError;
using testing::modeOf;

constexpr const char* kLockDevice = "dev-1";

// Creates `path` as a regular file with exactly `mode` (the umask is not applied).
void makeFile(const fs::path& path, mode_t mode) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);
}

void makeFolder(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Whether a fresh open description of the lock file can take the flock right now.
bool lockFileIsFree(const fs::path& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

class PowerReservationTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path dir = temp.path() / "authority";
    fs::path lockFile = dir / NativePowerReservation::kFileName;

    std::shared_ptr<NativePowerReservation> make(const std::string& device = kLockDevice) {
        return NativePowerReservation::make(dir, device);
    }
    std::optional<Error> makeError(const std::string& device = kLockDevice) {
        return powerError([&] { make(device); });
    }
};

TEST_F(PowerReservationTest, FreshPathMakesPrivateFoldersAndLockFile) {
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    dir = temp.path() / "a" / "b" / "authority";
    auto held = make();

    for (const fs::path& p : {temp.path() / "a", temp.path() / "a" / "b", dir}) EXPECT_EQ(modeOf(p), 0700u) << p;
    EXPECT_EQ(modeOf(dir / "power.lock"), 0600u);
    EXPECT_EQ(modeOf(temp.path()), 0755u) << "an existing folder keeps its mode";
    EXPECT_EQ(fs::file_size(dir / "power.lock"), 0u);
    EXPECT_EQ(held->directory(), fs::canonical(dir));

    // The device key is the lease store's key of the same id: the raw id is not kept.
    EXPECT_EQ(held->deviceKey(), CapabilityLeasePersistence::deviceKey(kLockDevice));
    EXPECT_EQ(held->deviceKey(), CapabilityLeaseAuthority::digest("vantorel-native-device:dev-1"));
    EXPECT_EQ(held->deviceKey().size(), 43u);
    EXPECT_FALSE(lockFileIsFree(dir / "power.lock"));
}

TEST_F(PowerReservationTest, CreatedFoldersAreExactly0700WhateverTheUmask) {
    struct UmaskGuard {
        mode_t previous = ::umask(0277);
        ~UmaskGuard() { ::umask(previous); }
    };
    dir = temp.path() / "a" / "authority";
    std::shared_ptr<NativePowerReservation> held;
    {
        UmaskGuard guard;
        EXPECT_EQ(powerError([&] { held = make(); }), std::nullopt);
    }
    EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(PowerReservationTest, DirectoryIsResolvedThroughLinksAbove) {
    makeFolder(temp.path() / "real", 0700);
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "via");
    dir = temp.path() / "via" / "." / "authority";
    auto held = make();
    EXPECT_EQ(held->directory(), fs::canonical(temp.path() / "real" / "authority"));
    EXPECT_EQ(held->withHeld(kLockDevice, [] { return 5; }), 5);
    held->release();

    // A real folder named with a final separator is the same folder.
    held = NativePowerReservation::make(temp.path().string() + "/real/authority/", kLockDevice);
    EXPECT_EQ(held->directory(), fs::canonical(temp.path() / "real" / "authority"));
    EXPECT_EQ(held->withHeld(kLockDevice, [] { return 6; }), 6);
}

TEST_F(PowerReservationTest, SecondReservationIsBusyUntilRelease) {
    auto first = make();
    EXPECT_EQ(makeError(), Error::busy);
    EXPECT_EQ(makeError("another-device"), Error::busy) << "the lock is per folder, not per device";
    EXPECT_EQ(makeError(), Error::busy) << "a refused attempt leaves nothing behind";

    first->release();
    first->release();  // idempotent
    auto second = make();
    EXPECT_EQ(makeError(), Error::busy);
    EXPECT_EQ(powerError([&] { first->withHeld(kLockDevice, [] {}); }), Error::stale) << "never re-armed";

    second.reset();  // the last reference gives the lock up too
    EXPECT_TRUE(lockFileIsFree(lockFile));
    EXPECT_NO_THROW(make());
}

struct StorageCase {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    const char* suffix = "";  // appended to the folder's name when it is passed
};

TEST_F(PowerReservationTest, FolderOrLockFileNotAsRequiredIsStorage) {
    const std::vector<StorageCase> cases = {
        {"existing folder 0755", [](const fs::path& d) { makeFolder(d, 0755); }},
        {"existing folder 0750", [](const fs::path& d) { makeFolder(d, 0750); }},
        {"existing folder 0701", [](const fs::path& d) { makeFolder(d, 0701); }},
        {"folder is a link to a private folder",
         [](const fs::path& d) {
             makeFolder(d.parent_path() / "elsewhere", 0700);
             fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
         }},
        {"folder is a link, named with a trailing slash",
         [](const fs::path& d) {
             makeFolder(d.parent_path() / "elsewhere", 0700);
             fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
         },
         "/"},
        {"folder is a link, named with a final dot",
         [](const fs::path& d) {
             makeFolder(d.parent_path() / "elsewhere", 0700);
             fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
         },
         "/./"},
        {"folder is a dangling link", [](const fs::path& d) { fs::create_symlink(d.parent_path() / "none", d); }},
        {"folder is a regular file", [](const fs::path& d) { makeFile(d, 0600); }},
        {"lock file 0644",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             makeFile(d / "power.lock", 0644);
         }},
        {"lock file 0604",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             makeFile(d / "power.lock", 0604);
         }},
        {"lock file with a second link",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             makeFile(d / "power.lock", 0600);
             fs::create_hard_link(d / "power.lock", d / "other");
         }},
        {"lock file is a link to a private file",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             makeFile(d / "target", 0600);
             fs::create_symlink(d / "target", d / "power.lock");
         }},
        {"lock file is a dangling link",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             fs::create_symlink(d / "missing", d / "power.lock");
         }},
        {"lock file is a folder",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             makeFolder(d / "power.lock", 0700);
         }},
        {"lock file is a pipe",
         [](const fs::path& d) {
             makeFolder(d, 0700);
             ASSERT_EQ(::mkfifo((d / "power.lock").c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir caseTemp;
        const fs::path d = caseTemp.path() / "authority";
        c.prepare(d);
        const auto modeBefore = modeOf(d);
        EXPECT_EQ(powerError([&] { NativePowerReservation::make(d.string() + c.suffix, kLockDevice); }),
                  Error::storage);
        EXPECT_EQ(modeOf(d), modeBefore) << "nothing is repaired";
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(d / "missing", ignored)) << "no file is created through a link";
    }
}

TEST_F(PowerReservationTest, FolderThatCannotBeCreatedPassesTheFileSystemError) {
    makeFile(temp.path() / "plain", 0600);
    dir = temp.path() / "plain" / "authority";
    try {
        make();
        ADD_FAILURE() << "expected a file system error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_TRUE(e.code() == std::errc::not_a_directory) << e.what();
    }
}

TEST_F(PowerReservationTest, ArgumentsAreCheckedBeforeAnythingIsCreated) {
    std::string twoByte256;
    for (int i = 0; i < 128; ++i) twoByte256 += "\xC3\xA9";  // é
    struct Case {
        const char* name;
        std::string device;
        std::optional<Error> expected;
        const char* folder = nullptr;  // else <temporary>/authority
    };
    const std::vector<Case> cases = {
        {"256 bytes", std::string(256, 'd'), std::nullopt},
        {"256 bytes of two-byte characters", twoByte256, std::nullopt},
        {"257 bytes", std::string(257, 'd'), Error::invalid},
        {"257 bytes, the last one starting a character", std::string(255, 'd') + "\xC3\xA9", Error::invalid},
        {"empty", "", Error::invalid},
        {"relative folder", kLockDevice, Error::invalid, "relative/authority"},
        {"empty folder", kLockDevice, Error::invalid, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir caseTemp;
        const fs::path folder = c.folder ? fs::path(c.folder) : caseTemp.path() / "authority";
        std::shared_ptr<NativePowerReservation> held;
        EXPECT_EQ(powerError([&] { held = NativePowerReservation::make(folder, c.device); }), c.expected);
        if (c.expected) {
            EXPECT_FALSE(fs::exists(caseTemp.path() / "authority")) << "refused before the folder is made";
            EXPECT_FALSE(fs::exists("relative"));
        } else {
            ASSERT_TRUE(held);
            EXPECT_EQ(held->deviceKey(), NativePowerReservation::deviceKeyOf(c.device));
            EXPECT_EQ(held->withHeld(c.device, [] { return true; }), true);
        }
    }
}

TEST_F(PowerReservationTest, WithHeldRunsTheBodyAndNestsOnOneThread) {
    auto held = make();
    int runs = 0;
    const std::string result = held->withHeld(kLockDevice, [&] {
        ++runs;
        // The same thread may enter again; the lock is still proven inside.
        return held->withHeld(kLockDevice, [&] {
            ++runs;
            return std::string("inner");
        });
    });
    EXPECT_EQ(result, "inner");
    EXPECT_EQ(runs, 2);
    held->withHeld(kLockDevice, [&] { ++runs; });
    EXPECT_EQ(runs, 3);
}

struct StaleCase {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    std::string device = kLockDevice;
};

TEST_F(PowerReservationTest, ChangedFileFolderOrDeviceIsStaleWithoutRunningTheBody) {
    const std::vector<StaleCase> cases = {
        {"lock file deleted", [](const fs::path& d) { fs::remove(d / "power.lock"); }},
        {"lock file replaced",
         [](const fs::path& d) {
             fs::remove(d / "power.lock");
             makeFile(d / "power.lock", 0600);
         }},
        {"lock file given a second link",
         [](const fs::path& d) { fs::create_hard_link(d / "power.lock", d / "copy"); }},
        {"lock file made 0640", [](const fs::path& d) { fs::permissions(d / "power.lock", fs::perms(0640)); }},
        {"lock file replaced by a link to itself",
         [](const fs::path& d) {
             fs::rename(d / "power.lock", d / "moved");
             fs::create_symlink(d / "moved", d / "power.lock");
         }},
        {"folder renamed", [](const fs::path& d) { fs::rename(d, d.parent_path() / "renamed"); }},
        {"folder renamed and replaced by a link to it",
         [](const fs::path& d) {
             fs::rename(d, d.parent_path() / "renamed");
             fs::create_directory_symlink(d.parent_path() / "renamed", d);
         }},
        {"folder renamed and replaced by a new one",
         [](const fs::path& d) {
             fs::rename(d, d.parent_path() / "renamed");
             makeFolder(d, 0700);
         }},
        {"another device", [](const fs::path&) {}, "dev-2"},
        {"empty device", [](const fs::path&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir caseTemp;
        const fs::path d = caseTemp.path() / "authority";
        auto held = NativePowerReservation::make(d, kLockDevice);
        c.change(d);
        int runs = 0;
        EXPECT_EQ(powerError([&] { held->withHeld(c.device, [&] { ++runs; }); }), Error::stale);
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(powerError([&] { held->duplicateForChild(); }), Error::stale);
    }
}

TEST_F(PowerReservationTest, ProofIsRepeatedOnEveryCall) {
    auto held = make();
    fs::permissions(lockFile, fs::perms(0600) | fs::perms::group_read);
    EXPECT_EQ(powerError([&] { held->withHeld(kLockDevice, [] {}); }), Error::stale);
    fs::permissions(lockFile, fs::perms(0600));
    EXPECT_EQ(powerError([&] { held->withHeld(kLockDevice, [] {}); }), std::nullopt)
        << "the same file and folder prove again";
}

TEST_F(PowerReservationTest, ReleaseInsideABodyTakesEffectWhenTheOutermostCallEnds) {
    auto held = make();
    int runs = 0;
    held->withHeld(kLockDevice, [&] {
        held->withHeld(kLockDevice, [&] {
            held->release();
            ++runs;
        });
        // Still held after the inner call: the pending release waits for the outermost one.
        EXPECT_EQ(makeError(), Error::busy);
        held->withHeld(kLockDevice, [&] { ++runs; });
        EXPECT_FALSE(lockFileIsFree(lockFile));
    });
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(lockFileIsFree(lockFile));
    EXPECT_EQ(powerError([&] { held->withHeld(kLockDevice, [&] { ++runs; }); }), Error::stale);
    EXPECT_EQ(runs, 2);
    EXPECT_NO_THROW(make());
}

struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(PowerReservationTest, ThrowingBodyPassesItsErrorAndRestoresTheDepth) {
    auto held = make();
    try {
        held->withHeld(kLockDevice, [] { throw BodyError("from the body"); });
        ADD_FAILURE() << "expected the body's error";
    } catch (const BodyError& e) {
        EXPECT_STREQ(e.what(), "from the body");
    }
    // The body's own power error is not turned into stale.
    EXPECT_EQ(powerError([&] { held->withHeld(kLockDevice, [] { throw NativePowerIntentFailure(Error::capacity); }); }),
              Error::capacity);

    // A throw inside a nested call brings the depth back to the outer call's, so the outer exit
    // still honours the pending release.
    held->withHeld(kLockDevice, [&] {
        held->release();
        EXPECT_THROW(held->withHeld(kLockDevice, [] { throw BodyError("inner"); }), BodyError);
        EXPECT_FALSE(lockFileIsFree(lockFile));
    });
    EXPECT_TRUE(lockFileIsFree(lockFile));
}

TEST_F(PowerReservationTest, ThrowingOutermostBodyHonoursAPendingRelease) {
    auto held = make();
    EXPECT_THROW(held->withHeld(kLockDevice,
                                [&] {
                                    held->release();
                                    throw BodyError("after release");
                                }),
                 BodyError);
    EXPECT_TRUE(lockFileIsFree(lockFile));
    EXPECT_EQ(powerError([&] { held->withHeld(kLockDevice, [] {}); }), Error::stale);
}

TEST_F(PowerReservationTest, ReleaseOutsideABodyClosesAtOnceAfterThrowingBodies) {
    auto held = make();
    for (int i = 0; i < 3; ++i) EXPECT_THROW(held->withHeld(kLockDevice, [] { throw BodyError("x"); }), BodyError);
    held->release();
    EXPECT_TRUE(lockFileIsFree(lockFile)) << "a depth left above zero would have deferred the release";
}

TEST_F(PowerReservationTest, DuplicateForAChildKeepsTheLockAfterRelease) {
    auto held = make();
    EXPECT_EQ(powerError([&] { held->duplicateForChild(); }), Error::stale) << "only inside withHeld";

    core::UniqueFd child = held->withHeld(kLockDevice, [&] { return held->duplicateForChild(); });
    ASSERT_TRUE(child);
    EXPECT_GE(child.get(), 3) << "never one of the standard descriptors";
    EXPECT_NE(::fcntl(child.get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat fromChild {};
    struct stat named {};
    ASSERT_EQ(::fstat(child.get(), &fromChild), 0);
    ASSERT_EQ(::stat(lockFile.c_str(), &named), 0);
    EXPECT_EQ(fromChild.st_ino, named.st_ino);

    held->release();
    EXPECT_FALSE(lockFileIsFree(lockFile)) << "the duplicate shares the locked open file";
    EXPECT_EQ(makeError(), Error::busy);

    child.reset();
    EXPECT_TRUE(lockFileIsFree(lockFile));
    EXPECT_NO_THROW(make());
}

TEST_F(PowerReservationTest, BodiesOfDifferentThreadsNeverOverlap) {
    auto held = make();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int total = 0;  // guarded by the reservation itself
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                held->withHeld(kLockDevice, [&] {
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    ++total;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(total, 2000);
}

TEST(PowerReservationDefault, FolderComesFromTheAccountNotTheEnvironment) {
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    ASSERT_NE(account->pw_dir, nullptr);
    const fs::path expected =
        fs::path(account->pw_dir) / ".local" / "share" / "com.glenmarsh.vantorel" / "authority";
    EXPECT_EQ(NativePowerReservation::defaultDirectory(), expected);
    // The test runner points HOME at a private folder; the authority folder ignores it.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    if (fs::path(home) != fs::path(account->pw_dir)) {
        EXPECT_NE(NativePowerReservation::defaultDirectory().string().rfind(home, 0), 0u);
    }
}

}  // namespace
}  // namespace vantorel::authority
