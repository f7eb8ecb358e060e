// The Antigravity hook relay over an installed plugin in a fixture home, a recording HTTP client
// and virtual time; event times are set on the files with utimensat.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "account/sign_in_test_support.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "integration_fakes.h"
#include "integration_fixture.h"
#include "integrations/antigravity_hook_relay.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHttpClient;
using testing::writeText;

constexpr const char* kRelayDevice = "DEVICE-1";

fs::path packageOfTheApplication() {
    const char* source = std::getenv("VT_SOURCE_DIR");
    return fs::path(source ? source : ".") / "resources" / AntigravityPlugin::kPackageResourceName;
}

class HookRelay : public testing::FixtureHome {
protected:
    HookRelay() {
        plugin.home = home.path();
        plugin.package = packageOfTheApplication();
        EXPECT_TRUE(plugin.install("owner-1", kRelayDevice));
        http->responder = [this](FakeHttpClient::Exchange&) -> std::optional<account::HttpResult> {
            if (!answerStatus) return std::nullopt;
            return FakeHttpClient::json(*answerStatus, "");
        };
    }

    AntigravityHookRelay& relay() {
        if (!relay_) {
            relay_ = std::make_unique<AntigravityHookRelay>(
                AntigravityHookRelay::Dependencies{plugin, config::Config::fromMap(settings), http, scheduler});
        }
        return *relay_;
    }

    // An event file whose modification time is `offsetMs` from now.
    fs::path drop(const std::string& name, const std::string& content, std::int64_t offsetMs = 0) {
        const fs::path file = plugin.inbox() / name;
        writeText(file, content);
        const std::int64_t at = clock.wallMillis() + offsetMs;
        const timespec times[2] = {{at / 1000, (at % 1000) * 1'000'000}, {at / 1000, (at % 1000) * 1'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        return file;
    }
    static std::string event(const std::string& conversation = "conv-1", const std::string& kind = "start") {
        return json{{"conversationId", conversation}, {"event", kind}}.dump();
    }

    void poll(const std::string& device = kRelayDevice) {
        relay().poll(auth, device, [this] { return current; });
        scheduler.runPending();
    }
    std::vector<json> posted() const {
        std::vector<json> bodies;
        for (const auto& exchange : http->exchanges) bodies.push_back(json::parse(*exchange->request.body));
        return bodies;
    }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::map<std::string, std::string> settings{{"APP_ENV", "local"}, {"CONTROL_PLANE_URL", "https://control.test"}};
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(false);
    std::optional<int> answerStatus = 204;
    testing::TokenAuth auth;
    bool current = true;
    AntigravityPlugin plugin;
    std::unique_ptr<AntigravityHookRelay> relay_;
};

TEST_F(HookRelay, PostsTheOldestEventAndRemovesItOnceAccepted) {
    const std::string first = core::uuidUpper();
    const std::string second = core::uuidLower();
    drop(second + ".json", event("c2", "stop"), -1000);
    const fs::path oldest = drop(first + ".json", event("c1"), -2000);
    poll();
    ASSERT_EQ(http->exchanges.size(), 1u);
    const auto& request = http->exchanges[0]->request;
    EXPECT_EQ(request.url, "https://control.test/owner/devices/DEVICE-1/antigravity-hook");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer id-token");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.profile.followRedirects);
    EXPECT_TRUE(request.profile.statusOnly);
    EXPECT_EQ(request.profile.timeLimit, std::chrono::seconds(8));
    const json report = posted()[0];
    EXPECT_EQ(report["setupId"], [&] {
        std::string s = plugin.localInstallation()->setupId;
        for (char& c : s) c = char(std::tolower(c));
        return s;
    }());
    std::string lowerFirst = first;
    for (char& c : lowerFirst) c = char(std::tolower(c));
    EXPECT_EQ(report["eventId"], lowerFirst);
    EXPECT_EQ(report["occurredAt"], *core::formatIso8601Millis(clock.wallMillis() - 2000));
    EXPECT_EQ(report["conversationId"], "c1");
    EXPECT_EQ(report["event"], "start");
    EXPECT_FALSE(report.contains("executionNum"));
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(relay().isSending());

    poll();
    ASSERT_EQ(http->exchanges.size(), 2u);
    EXPECT_EQ(posted()[1]["conversationId"], "c2");
    poll();
    EXPECT_EQ(http->exchanges.size(), 2u);
}

TEST_F(HookRelay, EventsOutOfTimeAreRemovedOnTheWay) {
    const struct {
        std::int64_t offsetMs;
        bool sent;
    } cases[] = {{-3'600'000, true}, {-3'600'001, false}, {60'000, true}, {61'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offsetMs);
        http->exchanges.clear();
        const fs::path file = drop(core::uuidLower() + ".json", event(), c.offsetMs);
        poll();
        EXPECT_EQ(http->exchanges.size(), c.sent ? 1u : 0u);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(HookRelay, EqualTimesGoInTheOrderOfTheUpperCaseUuid) {
    // "a..." sorts after "B..." by bytes, but the upper-case forms decide: "A..." before "B...".
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000000";
    const std::string b = "BBBBBBBB-0000-4000-8000-000000000000";
    drop(b + ".json", event("b"));
    drop(a + ".json", event("a"));
    poll();
    poll();
    ASSERT_EQ(posted().size(), 2u);
    EXPECT_EQ(posted()[0]["conversationId"], "a");
    EXPECT_EQ(posted()[0]["eventId"], a);
    EXPECT_EQ(posted()[1]["eventId"], "bbbbbbbb-0000-4000-8000-000000000000");
}

TEST_F(HookRelay, FilesOfOtherFormsAreLeftAlone) {
    const std::vector<fs::path> untouched = {
        drop(core::uuidLower() + ".JSON", event()),
        drop("." + core::uuidLower() + ".json", event()),
        drop(core::uuidLower() + ".json.partial", event()),
        drop("notes.json", event()),
        drop(core::uuidLower() + ".json", R"({"conversationId":"c","event":"start","pad":")" + std::string(4096, 'x') + "\"}"),
    };
    fs::create_directory(plugin.inbox() / (core::uuidLower() + ".json"));
    fs::create_symlink(untouched[0], plugin.inbox() / (core::uuidLower() + ".json"));
    poll();
    EXPECT_TRUE(http->exchanges.empty());
    for (const fs::path& file : untouched) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(HookRelay, BrokenFilesAheadOfAGoodOneGoAndTheGoodOneIsSent) {
    const fs::path empty = drop(core::uuidLower() + ".json", "", -4000);
    const fs::path notJson = drop(core::uuidLower() + ".json", "not json", -3000);
    const fs::path wrongType = drop(core::uuidLower() + ".json", R"({"conversationId":1,"event":"x"})", -2500);
    const fs::path badOptional =
        drop(core::uuidLower() + ".json", R"({"conversationId":"c","event":"x","executionNum":"3"})", -2000);
    const fs::path good = drop(core::uuidLower() + ".json", event("good"), -1000);
    const fs::path later = drop(core::uuidLower() + ".json", "broken but later", 0);
    poll();
    for (const fs::path& gone : {empty, notJson, wrongType, badOptional, good}) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::exists(later));
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0]["conversationId"], "good");
}

TEST_F(HookRelay, TheReportsOptionalKeys) {
    const struct {
        json event;
        std::optional<std::string> reason;
        std::optional<std::int64_t> execution;
    } cases[] = {
        {{{"conversationId", "c"}, {"event", "stop"}, {"terminationReason", "timeout"}}, std::nullopt, std::nullopt},
        {{{"conversationId", "c"}, {"event", "start"}, {"terminationReason", "error"}}, std::nullopt, std::nullopt},
        {{{"conversationId", "c"}, {"event", "stop"}, {"terminationReason", "interrupted"}}, "interrupted", std::nullopt},
        {{{"conversationId", "c"}, {"event", "stop"}, {"terminationReason", nullptr}, {"executionNum", 3}},
         std::nullopt, 3},
        {{{"conversationId", "c"}, {"event", "stop"}, {"executionNum", nullptr}, {"extra", true}}, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.dump());
        http->exchanges.clear();
        drop(core::uuidLower() + ".json", c.event.dump());
        poll();
        ASSERT_EQ(posted().size(), 1u);
        const json report = posted()[0];
        EXPECT_EQ(report.contains("terminationReason"), c.reason.has_value());
        if (c.reason) {
            EXPECT_EQ(report["terminationReason"], *c.reason);
        }
        EXPECT_EQ(report.contains("executionNum"), c.execution.has_value());
        if (c.execution) {
            EXPECT_EQ(report["executionNum"], *c.execution);
        }
    }
}

TEST_F(HookRelay, OnlyAcceptedOrRefusedEventsAreRemoved) {
    const struct {
        std::optional<int> status;  // none: the network failed
        bool removed;
    } cases[] = {{204, true}, {400, true}, {422, true}, {200, false}, {302, false}, {401, false}, {503, false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or(0));
        http->exchanges.clear();
        http->responder = [&](FakeHttpClient::Exchange&) -> std::optional<account::HttpResult> {
            if (!c.status) return FakeHttpClient::lost();
            return FakeHttpClient::json(*c.status, "");
        };
        for (const auto& entry : fs::directory_iterator(plugin.inbox())) fs::remove(entry.path());
        const fs::path file = drop(core::uuidLower() + ".json", event());
        poll();
        EXPECT_EQ(http->exchanges.size(), 1u);
        EXPECT_EQ(fs::exists(file), !c.removed);
        EXPECT_FALSE(relay().isSending());
        // A file that stays is posted again on the next poll.
        poll();
        EXPECT_EQ(http->exchanges.size(), c.removed ? 1u : 2u);
    }
}

TEST_F(HookRelay, NothingIsPostedWithoutAUsableAddressOrDevice) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://control.test", kRelayDevice},          {"https://control.test/api", kRelayDevice},
        {"https://control.test?x=1", kRelayDevice},     {"https://user@control.test", kRelayDevice},
        {"HTTPS://control.test", kRelayDevice},         {"https://control.test", "DEVICE.1"},
    };
    for (const auto& [base, device] : cases) {
        SCOPED_TRACE(base + " " + device);
        settings["CONTROL_PLANE_URL"] = base;
        relay_.reset();
        plugin.home = home.path();
        if (device != kRelayDevice) {
            ASSERT_TRUE(plugin.install("owner-1", device));
        }
        const fs::path file = drop(core::uuidLower() + ".json", event());
        poll(device);
        EXPECT_TRUE(http->exchanges.empty());
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(relay().isSending());
    }
}

TEST_F(HookRelay, OneSendAtATimeAndNoneAfterTheOwnerLeftOrTheInstallationChanged) {
    auth.deferTokens = true;
    const fs::path file = drop(core::uuidLower() + ".json", event());
    poll();
    EXPECT_TRUE(relay().isSending());
    poll();
    poll();
    EXPECT_EQ(auth.tokenRequests, 1);

    // Signed out while the token was awaited: no request, the file stays.
    auth.signOut();
    auth.answer("id-token");
    scheduler.runPending();
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_FALSE(relay().isSending());
    EXPECT_TRUE(fs::exists(file));

    // The caller's context changed.
    auth.signInAs("owner-1");
    poll();
    current = false;
    auth.answer("id-token");
    scheduler.runPending();
    EXPECT_TRUE(http->exchanges.empty());
    current = true;

    // Reinstalled for the same owner meanwhile: the new installation cleared the inbox, and
    // nothing is sent under the old one.
    poll();
    ASSERT_TRUE(fs::exists(file));
    ASSERT_TRUE(plugin.install("owner-2", kRelayDevice));
    ASSERT_TRUE(plugin.install("owner-1", kRelayDevice));
    EXPECT_FALSE(fs::exists(file));
    const fs::path again = drop(core::uuidLower() + ".json", event());
    auth.answer("id-token");
    scheduler.runPending();
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_TRUE(fs::exists(again));

    // No token at all.
    poll();
    auth.answer(std::nullopt);
    scheduler.runPending();
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_FALSE(relay().isSending());
}

TEST_F(HookRelay, ADisabledOrUninstalledPluginSendsNothing) {
    const fs::path file = drop(core::uuidLower() + ".json", event());
    writeText(plugin.configurationFile(), R"({"plugins":{"vantorel":{"enabled":false}}})");
    poll();
    writeText(plugin.configurationFile(), "[]");
    poll();
    EXPECT_TRUE(http->exchanges.empty());
    fs::remove(plugin.configurationFile());
    poll(std::string("DEVICE-2"));
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(HookRelay, CancellingASendLeavesTheFile) {
    answerStatus.reset();  // the answer never comes by itself
    const fs::path file = drop(core::uuidLower() + ".json", event());
    poll();
    ASSERT_EQ(http->exchanges.size(), 1u);
    ASSERT_TRUE(relay().isSending());
    relay().cancel();
    EXPECT_TRUE(http->exchanges[0]->cancellation->isCancelled());
    http->respond(0, FakeHttpClient::failure(account::HttpFailure::Kind::cancelled));
    scheduler.runPending();
    EXPECT_FALSE(relay().isSending());
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace vantorel::integrations
