// The real agent binary without a display or a control plane: a second start asks the first to
// show itself and exits 0; SIGTERM ends the first with its goodbye after a bounded power release.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <filesystem>

#include "support/event_loop.h"
#include "support/temp_home.h"

namespace {

QProcessEnvironment agentEnvironment(const std::filesystem::path& home) {
    const auto text = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    QProcessEnvironment e;
    e.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    e.insert(QStringLiteral("HOME"), text(home));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), text(home / ".config"));
    e.insert(QStringLiteral("XDG_DATA_HOME"), text(home / ".local/share"));
    e.insert(QStringLiteral("XDG_CACHE_HOME"), text(home / ".cache"));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), text(home / "runtime"));
    e.insert(QStringLiteral("BROWSER"), QStringLiteral("/bin/true"));
    e.insert(QStringLiteral("APP_ENV"), QStringLiteral("local"));
    // Every address is a closed loopback port: nothing leaves the machine.
    for (const char* key : {"SIGNALING_URL", "SESSION_BASE_URL", "CONTROL_PLANE_URL", "IDENTITY_SERVICE_URL",
                            "SECURE_TOKEN_URL", "DOCUMENT_SERVICE_URL", "ANALYTICS_URL"})
        e.insert(QString::fromLatin1(key), QString::fromLatin1(std::string_view(key) == "SIGNALING_URL"
                                                                    ? "ws://127.0.0.1:9/ws"
                                                                    : "http://127.0.0.1:9"));
    return e;
}

QString agentBinary() { return qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/src/app/vantorel"); }

TEST(AgentInstance, ASecondStartShowsTheFirstAndSigtermSaysGoodbye) {
    vantorel::testing::TempDir home;
    const auto environment = agentEnvironment(home.path());
    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(agentBinary(), {});
    ASSERT_TRUE(first.waitForStarted(5000));
    QString output;
    const auto seen = [&](const QString& text) {
        return vantorel::testing::waitUntil(
            [&] {
                output += QString::fromUtf8(first.readAll());
                return output.contains(text);
            },
            20'000);
    };
    ASSERT_TRUE(seen(QStringLiteral("[VadOroziApp] Menu bar popover initialized"))) << output.toStdString();

    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(agentBinary(), {});
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return second.state() == QProcess::NotRunning; }, 20'000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QString secondOutput = QString::fromUtf8(second.readAll());
    EXPECT_TRUE(secondOutput.contains(QStringLiteral("Already running; asked it to show its window")))
        << secondOutput.toStdString();
    EXPECT_FALSE(secondOutput.contains(QStringLiteral("[Coordinator]"))) << "the second start built nothing";
    EXPECT_TRUE(seen(QStringLiteral("[App] A later start asked to be shown"))) << output.toStdString();

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return first.state() == QProcess::NotRunning; }, 20'000));
    output += QString::fromUtf8(first.readAll());
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("[Coordinator] Teardown complete. Goodbye."))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[App] Stopped")));
}

}  // namespace
