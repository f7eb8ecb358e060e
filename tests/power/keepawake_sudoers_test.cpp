// The administrator setup of lid-closed mode: the name filter, the rule, the pkexec launch through
// a recording runner, and the helper writing the rule into a test folder with a stand-in visudo.
#include "power/keepawake/sudoers_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/unique_fd.h"
#include "platform/child_process.h"
#include "power/intents/sleep_switch_sudoers_right.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace keepawake_sudoers_tests {

namespace fs = std::filesystem;
namespace keepawake = vantorel::power::keepawake;
namespace helper = vantorel::power::keepawake::SudoersHelper;
using vantorel::core::LogCapture;
using vantorel::platform::SleepSettingPaths;
using vantorel::platform::SpawnSpec;
using vantorel::testing::readText;
using vantorel::testing::TempDir;
using vantorel::testing::writeText;

const char* const kSuccessLine = "[Caffeine] ✅ Sudoers entry installed — future sessions won't need a password";

std::string expectedRule(const std::string& user) {
    std::string targets;
    for (const auto& target : vantorel::platform::sleepTargets()) targets += " " + target;
    return user + " ALL=(root) NOPASSWD: /usr/bin/systemctl mask --runtime" + targets +
           ", /usr/bin/systemctl unmask --runtime" + targets + "\n";
}

TEST(SudoersRule, NamesAndCommandLinesTheRuleCanCarry) {
    struct Row {
        std::string name;
        bool acceptable;  // the filter of the setup
        bool ruled;       // and a sudoers line can name it as the account
    };
    const std::vector<Row> rows = {
        {"alice", true, true},      {"a.b_c-d9", true, true},   {"Alice", true, true},   {"x-", true, true},
        {"", false, false},         {"a b", false, false},      {"-x", false, false},    {"al'ice", false, false},
        {"ali\"ce", false, false},  {"bob;id", false, false},   {"a/b", false, false},   {"caf\xc3\xa9", false, false},
        {"a,b", false, false},      {"ALL", true, false},       {"ADMINS_2", true, false}, {"Defaults", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(keepawake::isAcceptableUserName(row.name), row.acceptable);
        EXPECT_EQ(keepawake::sudoersRule(row.name, SleepSettingPaths{}).has_value(), row.ruled);
    }
    EXPECT_EQ(keepawake::sudoersRule("alice", SleepSettingPaths{}), expectedRule("alice"));

    // A tool path sudoers would read as more than one word, or a relative one, gives no rule.
    for (const char* systemctl : {"/usr/local/my tools/systemctl", "/usr/bin/systemctl,ALL", "systemctl"}) {
        SleepSettingPaths paths;
        paths.systemctl = systemctl;
        EXPECT_FALSE(keepawake::sudoersRule("alice", paths)) << systemctl;
    }
}

class RecordingRunner {
public:
    keepawake::SudoersInstall install() {
        return keepawake::SudoersInstall{"/usr/bin/pkexec", "/opt/vantorel/bin/vantorel",
                                         [this](const SpawnSpec& spec) {
                                             calls.push_back(spec);
                                             return answer;
                                         }};
    }
    vantorel::core::Expected<keepawake::PrivilegedRun, int> answer = keepawake::PrivilegedRun{0, ""};
    std::vector<SpawnSpec> calls;
};

TEST(SudoersInstall, RefusedNamesRunAndLogNothing) {
    for (const char* name : {"a b", "-x", "", "al'ice", "ALL"}) {
        RecordingRunner runner;
        LogCapture log;
        EXPECT_FALSE(keepawake::installSudoersEntry(name, runner.install())) << name;
        EXPECT_TRUE(runner.calls.empty()) << name;
        EXPECT_TRUE(log.lines().empty()) << name;
    }
}

TEST(SudoersInstall, RunsTheFixedHelperThroughPkexecAndLogsTheOutcome) {
    struct Row {
        const char* name;
        vantorel::core::Expected<keepawake::PrivilegedRun, int> answer;
        bool result;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"success", keepawake::PrivilegedRun{0, ""}, true, kSuccessLine},
        {"the helper explains", keepawake::PrivilegedRun{70, "visudo refused the rule\n"}, false,
         "[Caffeine] ⚠️ Sudoers install failed: visudo refused the rule"},
        {"prompt dismissed", keepawake::PrivilegedRun{126, ""}, false,
         "[Caffeine] ⚠️ Sudoers install failed: pkexec exited with status 126"},
        {"output not UTF-8", keepawake::PrivilegedRun{1, "\xff\xfe"}, false,
         "[Caffeine] ⚠️ Sudoers install failed: pkexec exited with status 1"},
        {"cannot start", vantorel::core::unexpected(ENOENT), false,
         "[Caffeine] ⚠️ Failed to run pkexec: No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingRunner runner;
        runner.answer = row.answer;
        LogCapture log;
        EXPECT_EQ(keepawake::installSudoersEntry("alice", runner.install()), row.result);
        EXPECT_EQ(log.lines(), std::vector<std::string>{row.line});
        ASSERT_EQ(runner.calls.size(), 1u);
        const SpawnSpec& spec = runner.calls[0];
        EXPECT_EQ(spec.executable, "/usr/bin/pkexec");
        EXPECT_EQ(spec.arguments,
                  (std::vector<std::string>{"/opt/vantorel/bin/vantorel", "--vantorel-sudoers-install", "alice"}));
        EXPECT_EQ(spec.environment, (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}));
    }
}

TEST(SudoersInstall, SystemLaunchUsesThisExecutableAndAnInvokerComesFromPkexecUid) {
    const auto install = keepawake::SudoersInstall::system();
    EXPECT_EQ(install.pkexec, "/usr/bin/pkexec");
    EXPECT_EQ(fs::canonical(install.helper), fs::canonical("/proc/self/exe"));
    EXPECT_TRUE(install.run);

    const auto me = keepawake::currentUserShortName();
    ASSERT_TRUE(me);
    EXPECT_EQ(helper::Setup::system(std::to_string(::geteuid()).c_str()).invoker, me);
    for (const char* uid : {static_cast<const char*>(nullptr), "", "12x", "-1", "99999999999999999999"}) {
        EXPECT_FALSE(helper::Setup::system(uid).invoker) << (uid ? uid : "(unset)");
    }
    // The blocking runner: a start failure gives its errno, a run its status and output.
    SpawnSpec missing;
    missing.executable = "/nonexistent/pkexec";
    const auto notStarted = install.run(missing);
    ASSERT_FALSE(notStarted);
    EXPECT_EQ(notStarted.error(), ENOENT);
    TempDir tools;
    fs::create_symlink(vantorel::testing::builtProgram(VT_FAKE_VISUDO), tools.path() / "visudo");
    writeText(tools.path() / "visudo-status", "3\n");
    SpawnSpec refusing;
    refusing.executable = (tools.path() / "visudo").string();
    refusing.arguments = {"-c", "-q", "-f", "x"};
    const auto ran = install.run(refusing);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran.value().exitCode, 3);
    EXPECT_EQ(ran.value().output, "x:1:5: syntax error\n");

    const auto system = helper::Setup::system(nullptr);
    EXPECT_EQ(system.directory, "/etc/sudoers.d");
    EXPECT_EQ(system.name, "vadorozi-pmset");
    EXPECT_EQ(system.owner, 0u);
    EXPECT_EQ(system.group, 0u);
}

// A sudoers folder of the test, its stand-in visudo, and the helper's setup pointing at both.
class SudoersHelperWorld : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tools_);
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0755);
        fs::create_symlink(vantorel::testing::builtProgram(VT_FAKE_VISUDO), tools_ / "visudo");
        setup_.directory = folder_;
        setup_.visudo = tools_ / "visudo";
        setup_.owner = ::geteuid();
        setup_.group = ::getegid();
        setup_.invoker = "alice";
    }

    std::optional<int> run(const std::vector<std::string>& arguments, std::string* said = nullptr) {
        ::testing::internal::CaptureStdout();
        const auto status = helper::runIfRequested(arguments, setup_);
        const std::string output = ::testing::internal::GetCapturedStdout();
        if (said) *said = output;
        return status;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
        return names;
    }

    TempDir temp_;
    fs::path tools_ = temp_.path() / "tools";
    fs::path folder_ = temp_.path() / "sudoers.d";
    helper::Setup setup_;
    const std::vector<std::string> install_ = {"vantorel", "--vantorel-sudoers-install", "alice"};
};

TEST_F(SudoersHelperWorld, WritesTheCheckedRuleAsOwner0440AndRenamesItIntoPlace) {
    writeText(folder_ / "vadorozi-pmset", "stale rule\n");
    EXPECT_EQ(run(install_), 0);

    const fs::path entry = folder_ / "vadorozi-pmset";
    EXPECT_EQ(readText(entry), expectedRule("alice"));
    EXPECT_EQ(vantorel::testing::modeOf(entry), 0440u);
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(entries(), std::vector<std::string>{"vadorozi-pmset"}) << "no temporary file is left";

    // visudo checked the temporary file (a name sudo skips) already in its final mode and text.
    const std::string temporary = (folder_ / (".vadorozi-pmset.tmp-" + std::to_string(::getpid()))).string();
    EXPECT_EQ(readText(tools_ / "visudo.log"), "-c -q -f " + temporary + "\nmode 440 uid " +
                                                   std::to_string(::geteuid()) + "\ntext " + expectedRule("alice"));
}

TEST_F(SudoersHelperWorld, ARuleVisudoRefusesNeverReachesItsPlace) {
    writeText(folder_ / "vadorozi-pmset", "previous rule\n");
    writeText(tools_ / "visudo-status", "1\n");
    std::string said;
    EXPECT_EQ(run(install_, &said), helper::kSoftware);
    EXPECT_NE(said.find("visudo refused the rule"), std::string::npos) << said;
    EXPECT_EQ(readText(folder_ / "vadorozi-pmset"), "previous rule\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"vadorozi-pmset"});
}

TEST_F(SudoersHelperWorld, RefusedRunsWriteNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> invoker;
        std::optional<int> status;
    };
    const std::vector<Row> rows = {
        {"another flag", {"vantorel", "--vantorel-power-guardian", "enable"}, "alice", std::nullopt},
        {"no arguments", {"vantorel"}, "alice", std::nullopt},
        {"no name", {"vantorel", "--vantorel-sudoers-install"}, "alice", helper::kUsage},
        {"two names", {"vantorel", "--vantorel-sudoers-install", "alice", "bob"}, "alice", helper::kUsage},
        {"not the invoker", {"vantorel", "--vantorel-sudoers-install", "bob"}, "alice", helper::kUsage},
        {"no invoker", {"vantorel", "--vantorel-sudoers-install", "alice"}, std::nullopt, helper::kUsage},
        {"bad name", {"vantorel", "--vantorel-sudoers-install", "a b"}, "a b", helper::kUsage},
        {"alias name", {"vantorel", "--vantorel-sudoers-install", "ALL"}, "ALL", helper::kUsage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setup_.invoker = row.invoker;
        EXPECT_EQ(run(row.arguments), row.status);
    }
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(fs::exists(tools_ / "visudo.log"));

    // A folder others may write to is not trusted with the rule.
    setup_.invoker = "alice";
    ::chmod(folder_.c_str(), 0777);
    std::string said;
    EXPECT_EQ(run(install_, &said), helper::kSoftware);
    EXPECT_NE(said.find("not a folder only its owner may change"), std::string::npos) << said;
    EXPECT_TRUE(entries().empty());
}

TEST_F(SudoersHelperWorld, TheSystemVisudoAcceptsTheRule) {
    if (!fs::exists("/usr/sbin/visudo")) GTEST_SKIP() << "sudo is not installed";
    setup_.visudo = "/usr/sbin/visudo";
    std::string said;
    EXPECT_EQ(run(install_, &said), 0) << said;
    EXPECT_EQ(readText(folder_ / "vadorozi-pmset"), expectedRule("alice"));
}

// Why this machine's sudo cannot run a command without a password (its own words, such as
// "sudo: /etc/sudo.conf is owned by uid 1000, should be 0"); none when it can.
std::optional<std::string> sudoRefusal(const fs::path& folder) {
    if (!fs::exists("/usr/bin/sudo")) return "sudo is not installed";
    const fs::path said = folder / "sudo-said";
    vantorel::core::UniqueFd err(::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnSpec spec{"/usr/bin/sudo", {"-n", "/bin/true"}, {"PATH=/usr/bin:/bin", "LC_ALL=C"}};
    spec.standardError = err.get();
    const auto result = vantorel::platform::runCommand(spec, std::chrono::seconds(10));
    if (!result) return "sudo did not finish";
    if (result->exitCode == 0) return std::nullopt;
    std::string words = readText(said);
    words = words.substr(0, words.find('\n'));
    return words.empty() ? "sudo exited with " + std::to_string(result->exitCode) : words;
}

// The lid-closed right asked of the machine's real sudo, which lets the superuser run any command
// line; the unit tests ask through a recording runner.
TEST(MachineSudo, TheSuperuserHasTheLidClosedRight) {
    TempDir temp;
    if (const auto refusal = sudoRefusal(temp.path())) GTEST_SKIP() << "sudo cannot run here: " << *refusal;
    if (::geteuid() != 0) GTEST_SKIP() << "what sudo allows another user depends on this machine's rules";
    if (!fs::exists("/usr/bin/systemctl")) GTEST_SKIP() << "sudo lists only commands that exist; no systemctl here";
    const fs::path rule = temp.path() / "vadorozi-pmset";
    vantorel::power::SleepSwitchSudoersRight right(rule);
    EXPECT_FALSE(right()) << "no rule file";
    writeText(rule, "rule\n");
    EXPECT_TRUE(right());
}

}  // namespace keepawake_sudoers_tests
