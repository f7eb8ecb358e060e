// Runs against a real Secret Service (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/termination.h"
#include "platform/linux/libsecret_store.h"
#include "secret_store_contract.h"
#include "support/own_x_server.h"
#include "support/temp_home.h"

using namespace vantorel::platform;

namespace {

constexpr const char* kChildValue = "VT_SECRET_STORE_CHILD_VALUE";
constexpr const char* kRaceService = "com.example.keyring.race";
constexpr const char* kLockedChild = "VT_SECRET_STORE_LOCKED_CHILD";

TEST(LibsecretStore, KeepsTheStoreContract) {
    LibsecretStore store;
    contract::expectSecretStoreContract(store, "com.example.keyring.contract");
}

TEST(LibsecretStore, RacingAddsInOneProcessHaveOneWinner) {
    const SecretItemKey key{kRaceService, "threads"};
    constexpr int kWriters = 6;
    std::atomic<int> successes{0}, duplicates{0}, failures{0};
    std::vector<std::string> winners(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            LibsecretStore own;  // separate instances: only the lock file serialises them
            const auto status = own.add(key, "writer-" + std::to_string(i));
            if (status.isSuccess()) {
                ++successes;
                winners[i] = "writer-" + std::to_string(i);
            } else if (status.isDuplicate()) {
                ++duplicates;
            } else {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(duplicates.load(), kWriters - 1);
    EXPECT_EQ(failures.load(), 0);
    std::string winner;
    for (const auto& w : winners)
        if (!w.empty()) winner = w;
    LibsecretStore store;
    EXPECT_EQ(store.find(key).value, std::optional<std::string>(winner));
    EXPECT_TRUE(store.remove(key).isSuccess());
    // One item only: after the delete nothing is left.
    EXPECT_TRUE(store.find(key).status.isNotFound());
}

// Child side of the next test: one add, its outcome on standard output.
TEST(LibsecretStoreChild, AddOnce) {
    const QByteArray value = qgetenv(kChildValue);
    if (value.isEmpty()) GTEST_SKIP() << "runs only as a child of RacingAddsAcrossProcessesHaveOneWinner";
    LibsecretStore store;
    const auto status = store.add({kRaceService, "processes"}, value.toStdString());
    printf("OUTCOME %s\n", status.isSuccess() ? "success" : status.isDuplicate() ? "duplicate" : "failure");
    fflush(stdout);
}

TEST(LibsecretStore, RacingAddsAcrossProcessesHaveOneWinner) {
    constexpr int kWriters = 4;
    std::vector<std::unique_ptr<QProcess>> children;
    for (int i = 0; i < kWriters; ++i) {
        auto child = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildValue, QStringLiteral("process-%1").arg(i));
        child->setProcessEnvironment(env);
        child->start(QCoreApplication::applicationFilePath(), {"--gtest_filter=LibsecretStoreChild.AddOnce"});
        children.push_back(std::move(child));
    }
    int successes = 0, duplicates = 0;
    QString winner;
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_TRUE(children[i]->waitForFinished(30000));
        const QString out = QString::fromUtf8(children[i]->readAllStandardOutput());
        if (out.contains("OUTCOME success")) {
            ++successes;
            winner = QStringLiteral("process-%1").arg(i);
        } else if (out.contains("OUTCOME duplicate")) {
            ++duplicates;
        } else {
            ADD_FAILURE() << out.toStdString();
        }
    }
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(duplicates, kWriters - 1);
    LibsecretStore store;
    const SecretItemKey key{kRaceService, "processes"};
    EXPECT_EQ(store.find(key).value, std::optional<std::string>(winner.toStdString()));
    EXPECT_TRUE(store.remove(key).isSuccess());
}

TEST(LibsecretStore, WritesFailWhenTheLockFileCannotBeOpened) {
    vantorel::testing::TempDir dir;
    LibsecretStore store(dir.path() / "missing-folder" / "secret-store.lock");
    const auto status = store.add({"com.example.keyring.lock", "alpha"}, "value");
    EXPECT_TRUE(status.isFailure());
    EXPECT_TRUE(store.find({"com.example.keyring.lock", "alpha"}).status.isNotFound());
}

TEST(LibsecretStore, TheLockFileIsPrivateAndNeverALink) {
    vantorel::testing::TempDir dir;
    const auto folder = dir.path() / "data";
    const auto lockFile = folder / "secret-store.lock";
    const SecretItemKey key{"com.example.keyring.lock", "private"};
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    LibsecretStore store(lockFile, true);
    ASSERT_TRUE(store.add(key, "one").isSuccess());
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(lockFile), 0600u);

    // A loose lock file of ours is tightened.
    ::chmod(lockFile.c_str(), 0644);
    EXPECT_TRUE(store.update(key, "two").isSuccess());
    EXPECT_EQ(mode(lockFile), 0600u);

    // A link in its place is never followed: writes fail and its target is untouched.
    const auto elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "kept";
    std::filesystem::remove(lockFile);
    std::filesystem::create_symlink(elsewhere, lockFile);
    EXPECT_TRUE(store.update(key, "three").isFailure());
    EXPECT_TRUE(store.remove(key).isFailure());
    EXPECT_EQ(store.find(key).value, std::optional<std::string>("two"));
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "kept");

    std::filesystem::remove(lockFile);
    EXPECT_TRUE(store.remove(key).isSuccess());
}

// Child side of the next test, on a bus and keyring of its own: once the keyring is locked, a
// write waits for its unlock prompt (shown on the test's display, where nobody answers it).
TEST(LibsecretStoreChild, GivesUpAtALockedKeyring) {
    if (qgetenv(kLockedChild).isEmpty()) GTEST_SKIP() << "runs only as a child of ALockedKeyringNeverHoldsACallerForLong";
    vantorel::core::LogCapture logs;
    vantorel::core::handleTerminationSignals([](int) {});
    vantorel::testing::TempDir dir;
    LibsecretStore store(dir.path() / "secret-store.lock", false, std::chrono::milliseconds(600));
    const SecretItemKey kept{"com.example.keyring.locked", "kept"};
    ASSERT_TRUE(store.add(kept, "one").isSuccess());
    ASSERT_EQ(QProcess::execute("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                              "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                              "array:objpath:/org/freedesktop/secrets/collection/login"}),
              0);
    auto prompts = [] {
        QProcess tree;
        tree.start("xwininfo", {"-root", "-tree"});
        tree.waitForFinished(10000);
        return QString::fromUtf8(tree.readAllStandardOutput()).count(QStringLiteral("Unlock Login Keyring"));
    };

    // At its bound: a failure, one line, and the prompt goes away.
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(store.add({"com.example.keyring.locked", "bound"}, "two").isFailure());
    EXPECT_GE(elapsed.elapsed(), 500);
    EXPECT_LT(elapsed.elapsed(), 4000);
    EXPECT_EQ(logs.count("[Keyring] No answer from the keyring within 1 s (a locked keyring waits for its password at "
                         "its unlock prompt): gave up on writing item 'bound' of 'com.example.keyring.locked'"),
              1u);
    for (int i = 0; i < 50 && prompts() > 0; ++i) QThread::msleep(100);
    EXPECT_EQ(prompts(), 0) << "the unlock prompt was left on the display";

    // Asked to quit while it waits: the wait ends then, however far its bound is.
    LibsecretStore patient(dir.path() / "secret-store.lock", false, std::chrono::minutes(5));
    std::thread interrupt([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::kill(::getpid(), SIGINT);
    });
    elapsed.restart();
    EXPECT_TRUE(patient.add({"com.example.keyring.locked", "quit"}, "three").isFailure());
    interrupt.join();
    EXPECT_GE(elapsed.elapsed(), 300);
    EXPECT_LT(elapsed.elapsed(), 4000);
    EXPECT_TRUE(logs.contains("[Keyring] Stopped waiting for the keyring: the agent is quitting: gave up on writing "
                              "item 'quit' of 'com.example.keyring.locked'"));
    // Once quitting, a call that waits is given up on within a moment.
    elapsed.restart();
    EXPECT_TRUE(patient.add({"com.example.keyring.locked", "later"}, "four").isFailure());
    EXPECT_LT(elapsed.elapsed(), 3000);
    EXPECT_TRUE(logs.contains("[Keyring] No answer from the keyring within 1 s (a locked keyring waits for its "
                              "password at its unlock prompt): gave up on writing item 'later'"));
    // Reads of a locked keyring answer at once.
    EXPECT_FALSE(store.find(kept).value);
}

TEST(LibsecretStore, ALockedKeyringNeverHoldsACallerForLong) {
    vantorel::testing::OwnXServer display("640x480x24", {});
    ASSERT_FALSE(display.display().empty());
    vantorel::testing::TempDir home;
    const auto runtime = home.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(kLockedChild, "1");
    env.insert("DISPLAY", QString::fromStdString(display.display()));
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("dbus-run-session",
                {"--", "sh", "-c",
                 "printf %s locked | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\" "
                 "--gtest_filter=LibsecretStoreChild.GivesUpAtALockedKeyring",
                 QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
