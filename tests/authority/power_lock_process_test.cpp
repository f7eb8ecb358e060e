// The power lock between processes: another reservation, util-linux flock, and a child that
// inherits the locked descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/unique_fd.h"
#include "power_lock_probe.h"
#include "power_test_support.h"
#include "support/temp_home.h"
#include "support/built_program.h"

extern char** environ;

namespace vantorel::authority {
namespace {

namespace fs = std::filesystem;
using Error = NativePowerIntentError;

const char* const kProbe = vantorel::testing::builtProgram(VT_POWER_LOCK_PROBE);
constexpr const char* kProcessDevice = "dev-1";
constexpr int kWaitMs = 10'000;

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

// Exit code of a short command; -1 when it did not run to its end.
int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit) return -1;
    if (output) *output = process.readAllStandardOutput();
    return process.exitCode();
}

int probeTry(const fs::path& dir, const std::string& device = kProcessDevice) {
    return run(kProbe, {"try", text(dir), QString::fromStdString(device)});
}

// `flock -n <file> true`: 0 when the lock was free, 1 when another holder has it.
int flockNonBlocking(const fs::path& file) { return run("/usr/bin/flock", {"-n", text(file), "/usr/bin/true"}); }

class PowerLockProcessTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path dir = temp.path() / "authority";
    fs::path lockFile = dir / NativePowerReservation::kFileName;
};

TEST_F(PowerLockProcessTest, ProbeAnswersItsUsageAndArguments) {
    EXPECT_EQ(run(kProbe, {}), probe::usage);
    EXPECT_EQ(probeTry(dir, ""), probe::invalid);
    EXPECT_EQ(probeTry(dir, std::string(257, 'd')), probe::invalid);
}

TEST_F(PowerLockProcessTest, ReservationHereMakesOtherProcessesBusyUntilRelease) {
    auto held = NativePowerReservation::make(dir, kProcessDevice);
    EXPECT_EQ(probeTry(dir), probe::busy);
    EXPECT_EQ(flockNonBlocking(lockFile), 1);

    held->release();
    EXPECT_EQ(flockNonBlocking(lockFile), 0);
    EXPECT_EQ(probeTry(dir), probe::held);
    EXPECT_NO_THROW(NativePowerReservation::make(dir, kProcessDevice)) << "the other process gave it back";
}

TEST_F(PowerLockProcessTest, ReservationInAnotherProcessMakesThisOneBusy) {
    QProcess holder;
    holder.start(kProbe, {"hold", text(dir), kProcessDevice});
    ASSERT_TRUE(holder.waitForReadyRead(kWaitMs)) << holder.readAllStandardError().toStdString();
    ASSERT_EQ(holder.readLine(), "held\n");

    EXPECT_EQ(powerError([&] { NativePowerReservation::make(dir, kProcessDevice); }), Error::busy);
    EXPECT_EQ(flockNonBlocking(lockFile), 1);

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(kWaitMs));
    EXPECT_EQ(holder.exitCode(), probe::held);
    EXPECT_NO_THROW(NativePowerReservation::make(dir, kProcessDevice));
}

TEST_F(PowerLockProcessTest, KilledHolderLeavesTheLockFree) {
    QProcess holder;
    holder.start(kProbe, {"hold", text(dir), kProcessDevice});
    ASSERT_TRUE(holder.waitForReadyRead(kWaitMs));
    ASSERT_EQ(holder.readLine(), "held\n");
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(kWaitMs));
    EXPECT_NO_THROW(NativePowerReservation::make(dir, kProcessDevice));
}

TEST_F(PowerLockProcessTest, FreshFolderAndLockFileArePrivate) {
    dir = temp.path() / "new" / "authority";
    auto held = NativePowerReservation::make(dir, kProcessDevice);
    QByteArray folderMode;
    QByteArray parentMode;
    QByteArray fileMode;
    ASSERT_EQ(run("/usr/bin/stat", {"-c", "%a", text(dir)}, &folderMode), 0);
    ASSERT_EQ(run("/usr/bin/stat", {"-c", "%a", text(dir.parent_path())}, &parentMode), 0);
    ASSERT_EQ(run("/usr/bin/stat", {"-c", "%a", text(dir / "power.lock")}, &fileMode), 0);
    EXPECT_EQ(folderMode, "700\n");
    EXPECT_EQ(parentMode, "700\n");
    EXPECT_EQ(fileMode, "600\n");
}

TEST_F(PowerLockProcessTest, ChildWithTheDuplicateKeepsTheLockAfterRelease) {
    auto held = NativePowerReservation::make(dir, kProcessDevice);
    core::UniqueFd lock = held->withHeld(kProcessDevice, [&] { return held->duplicateForChild(); });
    ASSERT_TRUE(lock);

    int readyEnds[2];
    int gateEnds[2];
    ASSERT_EQ(::pipe2(readyEnds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(gateEnds, O_CLOEXEC), 0);
    core::UniqueFd readyRead(readyEnds[0]), readyWrite(readyEnds[1]);
    core::UniqueFd gateRead(gateEnds[0]), gateWrite(gateEnds[1]);

    // The lock becomes the child's standard input, as it does for the guardian.
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ::posix_spawn_file_actions_adddup2(&actions, lock.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, readyWrite.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, gateRead.get(), 3);
    std::string program = kProbe;
    std::string mode = "keep";
    char* argv[] = {program.data(), mode.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    readyWrite.reset();
    gateRead.reset();

    char said[5] = {};
    ASSERT_EQ(::read(readyRead.get(), said, 5), 5) << "the child did not find the lock on its standard input";
    EXPECT_EQ(std::string(said, 5), "kept\n");

    // Both this process's descriptors are gone; the child's copy of the open file keeps the lock.
    held->release();
    lock.reset();
    EXPECT_EQ(flockNonBlocking(lockFile), 1);
    EXPECT_EQ(probeTry(dir), probe::busy);
    EXPECT_EQ(powerError([&] { NativePowerReservation::make(dir, kProcessDevice); }), Error::busy);

    gateWrite.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), probe::held);
    EXPECT_EQ(flockNonBlocking(lockFile), 0);
    EXPECT_NO_THROW(NativePowerReservation::make(dir, kProcessDevice));
}

}  // namespace
}  // namespace vantorel::authority
