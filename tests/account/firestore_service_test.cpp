// The cloud document client: what each write sends, how answers are read, the language
// synchronisation and its poll under virtual time, the hand-off token and document, and the
// checks that keep unchecked text out of document paths and tokens out of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

#include "account/analytics_service.h"
#include "account/auth_service.h"
#include "account/firestore_service.h"
#include "account/sign_in_test_support.h"
#include "config/config.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "support/temp_home.h"

namespace vantorel::account {
namespace {

using testing::FakeHttpClient;
using Json = nlohmann::json;

constexpr const char* kIdToken = "id-token-secret";
constexpr const char* kRoot = "http://127.0.0.1:8788/v1/projects/proj-1/databases/(default)/documents";

// Hands out a token at once, none, or holds each request until the test releases it.
class TokenSource final : public AuthService {
public:
    enum class Mode { give, none, hold };
    Mode mode = Mode::give;
    std::vector<TokenCompletion> held;
    int asked = 0;

    const std::optional<AuthCredentials>& credentials() const override { return none_; }
    void signIn(SignInCompletion) override {}
    void signOut() override {}
    void finishSignInRedirect(const std::optional<std::string>&) override {}
    void getValidFirebaseToken(TokenCompletion completion) override {
        ++asked;
        switch (mode) {
            case Mode::give: return completion(std::string(kIdToken));
            case Mode::none: return completion(std::nullopt);
            case Mode::hold: held.push_back(std::move(completion)); return;
        }
    }

private:
    std::optional<AuthCredentials> none_;
};

class FirestoreServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<FirestoreService> make(const std::string& root = "http://127.0.0.1:8788/",
                                           const std::string& project = "proj-1") {
        FirestoreLanguageHooks hooks;
        hooks.setCurrentLanguage = [this](const std::string& code) { applied.push_back(code); };
        hooks.localeLanguageCode = [this] { return localeCode; };
        return std::make_unique<FirestoreService>(
            auth, http, scheduler, FirestoreSettings{project, root}, std::move(hooks));
    }

    static Json body(const FakeHttpClient::Exchange& exchange) {
        return Json::parse(exchange.request.body.value_or("null"));
    }
    // The answer of the user document with this language's typed value.
    static account::HttpResult userDoc(const Json& language) {
        return FakeHttpClient::json(200, Json{{"name", "users/uid-1"}, {"fields", {{"language", language}}}}.dump());
    }
    bool logged(std::string_view text) const { return logs.contains(text); }
    bool loggedLine(const std::string& line) const {
        const auto lines = logs.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool anyLineHas(const std::string& text) const {
        for (const auto& line : logs.lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    core::ManualClock clock{1'780'000'000'250};
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    TokenSource auth;
    std::string localeCode = "en";
    std::vector<std::string> applied;
    core::LogCapture logs;
};

// ---- Addresses and their checks ----

TEST_F(FirestoreServiceTest, DocumentRootComesFromTheConfiguredServiceAndProject) {
    EXPECT_EQ(make()->baseUrl(), kRoot);
    EXPECT_TRUE(logged("[FirestoreService] Initialized — project: proj-1"));

    const auto defaults = FirestoreSettings::from(config::Config());
    EXPECT_EQ(defaults.projectId, config::Config::kFirebaseProjectIdDefault);
    const auto configured = FirestoreSettings::from(
        config::Config::fromMap({{"DOCUMENT_SERVICE_URL", "http://127.0.0.1:9"}, {"FIREBASE_PROJECT_ID", "p 2"}}));
    EXPECT_EQ(make(configured.serviceRoot, configured.projectId)->baseUrl(),
              "http://127.0.0.1:9/v1/projects/p%202/databases/(default)/documents");
    EXPECT_EQ(make(defaults.serviceRoot, defaults.projectId)->baseUrl(),
              std::string("https://firestore.googleapis.com/v1/projects/") + config::Config::kFirebaseProjectIdDefault +
                  "/databases/(default)/documents");
}

TEST_F(FirestoreServiceTest, UnusableRootsSendNothing) {
    for (const std::string root : {"not a url", "", "https://h.example/?x=1", "https://h.example/#f"}) {
        SCOPED_TRACE(root);
        auto service = make(root);
        EXPECT_EQ(service->baseUrl(), "");
        logs.clear();
        service->updateLanguage("uid-1", "en");
        service->syncLanguage("uid-1");
        EXPECT_TRUE(logged("[FirestoreService] Invalid URL"));
        EXPECT_TRUE(logged("[FirestoreService] Failed to update user language"));
    }
    EXPECT_TRUE(make("https://h.example", "..")->baseUrl().empty());
    EXPECT_TRUE(http->exchanges.empty());
}

TEST(FirestorePathSegment, EncodesEverythingButUnreservedAndRefusesNonNames) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"uid-1_A.b~", "uid-1_A.b~"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"a?updateMask.fieldPaths=x#y", "a%3FupdateMask.fieldPaths%3Dx%23y"},
        {"50%", "50%25"},
        {"é", "%C3%A9"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"\xff", std::nullopt},
        {std::string(1500, 'a'), std::string(1500, 'a')},
        {std::string(1501, 'a'), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(FirestoreService::pathSegment(text), expected) << text.substr(0, 40);
    }
}

TEST_F(FirestoreServiceTest, UidsArePercentEncodedAndNonNamesRefused) {
    auto service = make();
    service->updateLanguage("a/b?c", "en");
    ASSERT_EQ(http->exchanges.size(), 1u);
    EXPECT_EQ(http->exchanges[0]->request.url, std::string(kRoot) + "/users/a%2Fb%3Fc?updateMask.fieldPaths=language");

    for (const std::string uid : {"", ".", ".."}) {
        service->updateLanguage(uid, "en");
        service->syncLanguage(uid);
        service->startUserDocPolling(uid, nullptr);
    }
    EXPECT_EQ(http->exchanges.size(), 1u);
}

// ---- Device registration ----

TEST_F(FirestoreServiceTest, DeviceDocumentCarriesTheFixedFieldsAndAliasOnlyWhenGiven) {
    auto service = make();
    const std::string now = *core::formatIso8601Seconds(clock.wallMillis());
    const auto typed = [](const char* kind, const std::string& value) { return Json{{kind, value}}; };
    Json expected = {
        {"deviceId", typed("stringValue", "dev-1")},    {"ownerUid", typed("stringValue", "uid-1")},
        {"machineName", typed("stringValue", "Desk")},  {"platform", typed("stringValue", "macos")},
        {"status", typed("stringValue", "online")},     {"lastSeenAt", typed("timestampValue", now)},
        {"createdAt", typed("timestampValue", now)},    {"updatedAt", typed("timestampValue", now)},
    };
    const std::vector<std::pair<std::optional<std::string>, bool>> aliases = {
        {std::nullopt, false}, {"", false}, {"Studio \"Mac\"", true}};
    for (size_t i = 0; i < aliases.size(); ++i) {
        service->registerDevice("dev-1", "Desk", aliases[i].first, "uid-1");
        ASSERT_EQ(http->exchanges.size(), i + 1);
        const auto& request = http->exchanges[i]->request;
        EXPECT_EQ(request.method, "PATCH");
        EXPECT_EQ(request.url, std::string(kRoot) + "/devices/dev-1");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kIdToken);
        EXPECT_EQ(request.profile.timeLimit, std::chrono::seconds(60));
        Json fields = expected;
        if (aliases[i].second) fields["alias"] = typed("stringValue", *aliases[i].first);
        EXPECT_EQ(body(*http->exchanges[i]), (Json{{"fields", fields}})) << i;
    }

    http->respond(0, FakeHttpClient::json(200, "{}"));
    EXPECT_TRUE(logged("[FirestoreService] Device registered: dev-1 owned by uid-1"));

    // A later registration writes "createdAt" again with its own time.
    clock.advance(61'000);
    service->registerDevice("dev-1", "Desk", std::nullopt, "uid-1");
    EXPECT_EQ(body(*http->exchanges.back())["fields"]["createdAt"]["timestampValue"],
              *core::formatIso8601Seconds(clock.wallMillis()));
    EXPECT_FALSE(anyLineHas(kIdToken));
}

TEST_F(FirestoreServiceTest, DeviceIdentifiersOfAnotherFormNameNoDocument) {
    auto service = make();
    for (const std::string& id :
         std::vector<std::string>{"", "../users/x", "a/b", "dev 1", "dév", "a%2F", std::string(129, 'a')}) {
        logs.clear();
        service->registerDevice(id, "Desk", std::nullopt, "uid-1");
        EXPECT_TRUE(logged("[FirestoreService] Invalid URL")) << id;
        EXPECT_TRUE(anyLineHas("[FirestoreService] Failed to register device: ")) << id;
    }
    EXPECT_TRUE(http->exchanges.empty());
    service->registerDevice(std::string(128, 'a'), "Desk", std::nullopt, "uid-1");
    EXPECT_EQ(http->exchanges.size(), 1u);
}

// ---- How a write's answer is read ----

TEST_F(FirestoreServiceTest, WriteOutcomesAndTheirLogLines) {
    struct Case {
        const char* name;
        HttpResult answer;
        bool success;
        std::optional<std::string> statusLine;  // the "HTTP …" line, when one is due
    };
    std::string accents;
    for (int i = 0; i < 400; ++i) accents += "é";
    std::string first300;
    for (int i = 0; i < 300; ++i) first300 += "é";
    const std::vector<Case> cases = {
        {"200", FakeHttpClient::json(200, "{}"), true, std::nullopt},
        {"204", FakeHttpClient::json(204, ""), true, std::nullopt},
        {"301", FakeHttpClient::json(301, "moved"), false, "[FirestoreService] HTTP 301: moved"},
        {"403", FakeHttpClient::json(403, R"({"error":{"code":403}})"), false,
         R"([FirestoreService] HTTP 403: {"error":{"code":403}})"},
        {"long body", FakeHttpClient::json(500, accents), false, "[FirestoreService] HTTP 500: " + first300},
        {"no status", HttpResponse{std::nullopt, "x", std::nullopt}, false, "[FirestoreService] HTTP 0: x"},
        {"not UTF-8", FakeHttpClient::json(502, "\xff\xfe"), false, std::nullopt},
        {"cut off", HttpResponse{200, "{", HttpFailure{HttpFailure::Kind::transport, 2, "Connection closed"}}, false,
         std::nullopt},
    };
    auto service = make();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        logs.clear();
        service->updateLanguage("uid-1", "es");
        http->respond(i, cases[i].answer);
        EXPECT_EQ(logged("[FirestoreService] User language updated to es"), cases[i].success);
        EXPECT_EQ(logged("[FirestoreService] Failed to update user language"), !cases[i].success);
        EXPECT_EQ(anyLineHas("[FirestoreService] HTTP "), cases[i].statusLine.has_value());
        if (cases[i].statusLine) {
            EXPECT_TRUE(loggedLine(*cases[i].statusLine));
        }
    }
    EXPECT_TRUE(logged("[FirestoreService] Network error: Connection closed"));
    const auto& write = http->exchanges[0]->request;
    EXPECT_EQ(write.url, std::string(kRoot) + "/users/uid-1?updateMask.fieldPaths=language");
    EXPECT_EQ(body(*http->exchanges[0]), Json::parse(R"({"fields":{"language":{"stringValue":"es"}}})"));

    logs.clear();
    service->updateLanguage("uid-1", "es");
    http->respond(http->exchanges.size() - 1, FakeHttpClient::lost("The network connection was lost."));
    EXPECT_TRUE(logged("[FirestoreService] Network error: The network connection was lost."));
    EXPECT_TRUE(logged("[FirestoreService] Failed to update user language"));
}

TEST_F(FirestoreServiceTest, WritesWithoutTokenOrWithUnwritableTextSendNothing) {
    auto service = make();
    auth.mode = TokenSource::Mode::none;
    service->updateLanguage("uid-1", "en");
    EXPECT_TRUE(logged("[FirestoreService] No valid Firebase token — skipping write"));
    EXPECT_TRUE(logged("[FirestoreService] Failed to update user language"));

    auth.mode = TokenSource::Mode::give;
    service->registerDevice("dev-1", "bad \xff name", std::nullopt, "uid-1");
    EXPECT_TRUE(anyLineHas("[FirestoreService] JSON serialization error: "));
    EXPECT_TRUE(logged("[FirestoreService] Failed to register device: dev-1"));
    EXPECT_TRUE(http->exchanges.empty());
}

TEST_F(FirestoreServiceTest, ATokenArrivingAfterTheServiceIsGoneEndsEverything) {
    auto service = make();
    auth.mode = TokenSource::Mode::hold;
    int completions = 0;
    service->createDeviceHandoff("uid-1", "dev-1", "Desk", [&](std::optional<std::string>) { ++completions; });
    service->syncLanguage("uid-1");
    service->startUserDocPolling("uid-1", [&](const std::string&) { ++completions; });
    ASSERT_EQ(auth.held.size(), 3u);
    service.reset();
    for (auto& give : auth.held) give(std::string(kIdToken));
    scheduler.advance(std::chrono::minutes(10));
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// ---- Language synchronisation ----

TEST_F(FirestoreServiceTest, SyncAppliesTheDocumentLanguageOrDerivesAndWritesOne) {
    struct Case {
        const char* name;
        HttpResult answer;
        std::optional<std::string> applied;  // what the localiser is set to
        bool writesBack;
    };
    const std::vector<Case> cases = {
        {"stored", userDoc({{"stringValue", "es"}}), "es", false},
        {"without a table", userDoc({{"stringValue", "fr"}}), "fr", false},
        {"integer typed value", userDoc({{"integerValue", "3"}}), std::nullopt, false},
        {"missing document", FakeHttpClient::json(404, R"({"error":{"code":404}})"), "en", true},
        {"no language", FakeHttpClient::json(200, R"({"fields":{"theme":{"stringValue":"dark"}}})"), "en", true},
        {"language not an object", FakeHttpClient::json(200, R"({"fields":{"language":"es"}})"), "en", true},
        {"fields not an object", FakeHttpClient::json(200, R"({"fields":[]})"), "en", true},
        {"not JSON", FakeHttpClient::json(200, "<html>"), "en", true},
        {"empty body", FakeHttpClient::json(200, ""), "en", true},
        {"server error", FakeHttpClient::json(500, "oops"), std::nullopt, false},
        {"not modified", FakeHttpClient::json(304, ""), std::nullopt, false},
        {"transport failure", FakeHttpClient::lost(), std::nullopt, false},
        {"cut off", HttpResponse{200, "{", HttpFailure{HttpFailure::Kind::transport, 2, "closed"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http->exchanges.clear();
        applied.clear();
        auto service = make();
        service->syncLanguage("uid-1");
        ASSERT_EQ(http->exchanges.size(), 1u);
        const auto& read = http->exchanges[0]->request;
        EXPECT_EQ(read.method, "GET");
        EXPECT_EQ(read.url, std::string(kRoot) + "/users/uid-1");
        EXPECT_EQ(read.headers.size(), 1u);
        EXPECT_EQ(read.header("Authorization"), std::string("Bearer ") + kIdToken);
        http->respond(0, c.answer);
        // The localiser and the write-back wait for the main queue.
        EXPECT_TRUE(applied.empty());
        EXPECT_EQ(http->exchanges.size(), 1u);
        scheduler.runPending();
        EXPECT_EQ(applied, c.applied ? std::vector<std::string>{*c.applied} : std::vector<std::string>{});
        ASSERT_EQ(http->exchanges.size(), c.writesBack ? 2u : 1u);
        if (c.writesBack) {
            const auto& write = *http->exchanges[1];
            EXPECT_EQ(write.request.method, "PATCH");
            EXPECT_EQ(write.request.url, std::string(kRoot) + "/users/uid-1?updateMask.fieldPaths=language");
            EXPECT_EQ(body(write), (Json{{"fields", {{"language", {{"stringValue", *c.applied}}}}}}));
        }
    }
}

TEST_F(FirestoreServiceTest, DerivedLanguageFollowsTheLocaleLanguageCode) {
    for (const auto& [code, expected] : std::vector<std::pair<std::string, std::string>>{
             {"es", "es"}, {"es_MX", "es"}, {"en", "en"}, {"fr", "en"}, {"e", "en"}, {"", "en"}, {"C", "en"}}) {
        EXPECT_EQ(FirestoreService::derivedLanguage(code), expected) << code;
    }
    localeCode = "es";
    auto service = make();
    service->syncLanguage("uid-1");
    http->respond(0, FakeHttpClient::json(404, ""));
    scheduler.runPending();
    EXPECT_EQ(applied, std::vector<std::string>{"es"});
    ASSERT_EQ(http->exchanges.size(), 2u);
    EXPECT_EQ(body(*http->exchanges[1])["fields"]["language"]["stringValue"], "es");
    // The local change does not wait for the write.
    EXPECT_FALSE(http->exchanges[1]->answered());
}

TEST_F(FirestoreServiceTest, ReadsWithoutATokenSendAndLogNothing) {
    auto service = make();
    auth.mode = TokenSource::Mode::none;
    logs.clear();
    service->syncLanguage("uid-1");
    service->startUserDocPolling("uid-1", nullptr);
    scheduler.advance(FirestoreService::kPollInterval);
    EXPECT_EQ(auth.asked, 3);
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[FirestoreService] Starting user doc polling for uid=uid-1"});
}

// ---- Polling ----

class FirestorePollingTest : public FirestoreServiceTest {
protected:
    void SetUp() override {
        http->responder = [this](FakeHttpClient::Exchange&) -> std::optional<HttpResult> {
            if (answers.empty()) return std::nullopt;
            auto next = answers.front();
            answers.pop_front();
            return next;
        };
    }
    FirestoreService::LanguageCallback record() {
        return [this](const std::string& language) { reported.push_back(language); };
    }
    size_t reads(const std::string& uid) const { return http->requestsTo("/users/" + uid).size(); }

    std::deque<HttpResult> answers;
    std::vector<std::string> reported;
};

TEST_F(FirestorePollingTest, ReportsOnTheFirstPollThenOnlyChangesEveryFiveMinutes) {
    auto service = make();
    answers = {userDoc({{"stringValue", "en"}}), userDoc({{"stringValue", "en"}}), userDoc({{"stringValue", "es"}}),
               FakeHttpClient::json(304, ""), FakeHttpClient::json(404, ""), userDoc({{"stringValue", "en"}})};
    service->startUserDocPolling("uid-1", record());
    EXPECT_TRUE(logged("[FirestoreService] Starting user doc polling for uid=uid-1"));
    EXPECT_EQ(reads("uid-1"), 1u);
    // Reported on the main queue, even though "en" is what the localiser already uses.
    EXPECT_TRUE(reported.empty());
    scheduler.runPending();
    EXPECT_EQ(reported, std::vector<std::string>{"en"});
    EXPECT_EQ(service->lastKnownLanguage(), "en");

    scheduler.advance(FirestoreService::kPollInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(reads("uid-1"), 1u);
    scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(reads("uid-1"), 2u);
    EXPECT_EQ(reported.size(), 1u);

    for (int tick = 0; tick < 4; ++tick) scheduler.advance(FirestoreService::kPollInterval);
    EXPECT_EQ(reads("uid-1"), 6u);
    EXPECT_EQ(reported, (std::vector<std::string>{"en", "es", "en"}));
    EXPECT_EQ(logs.count("[FirestoreService] Language change detected: en"), 2u);
    EXPECT_EQ(logs.count("[FirestoreService] Language change detected: es"), 1u);
    // Polls never write and never touch the localiser themselves.
    EXPECT_TRUE(applied.empty());
    for (const auto& exchange : http->exchanges) EXPECT_EQ(exchange->request.method, "GET");
}

TEST_F(FirestorePollingTest, OneTimerRunsForTheLatestStart) {
    auto service = make();
    service->startUserDocPolling("uid-a", record());
    service->startUserDocPolling("uid-b", record());
    EXPECT_EQ(reads("uid-a"), 1u);
    EXPECT_EQ(reads("uid-b"), 1u);
    scheduler.advance(FirestoreService::kPollInterval * 3);
    EXPECT_EQ(reads("uid-a"), 1u);
    EXPECT_EQ(reads("uid-b"), 4u);
    EXPECT_TRUE(service->isPolling());

    // The language last reported under any uid is what a new start compares with.
    answers = {userDoc({{"stringValue", "es"}})};
    service->startUserDocPolling("uid-c", record());
    scheduler.runPending();
    answers = {userDoc({{"stringValue", "es"}})};
    service->startUserDocPolling("uid-d", record());
    scheduler.runPending();
    EXPECT_EQ(reported, std::vector<std::string>{"es"});

    service.reset();
    const auto before = http->exchanges.size();
    scheduler.advance(FirestoreService::kPollInterval * 2);
    EXPECT_EQ(http->exchanges.size(), before);
}

TEST_F(FirestorePollingTest, OverlappingPollsAreComparedOnTheMainQueue) {
    auto service = make();
    http->responder = nullptr;
    service->startUserDocPolling("uid-1", record());
    service->startUserDocPolling("uid-1", record());
    ASSERT_EQ(http->exchanges.size(), 2u);
    http->respond(1, userDoc({{"stringValue", "es"}}));
    http->respond(0, userDoc({{"stringValue", "es"}}));
    scheduler.runPending();
    EXPECT_EQ(reported, std::vector<std::string>{"es"});
}

// ---- Hand-off ----

class FirestoreHandoffTest : public FirestoreServiceTest {
protected:
    void SetUp() override { AnalyticsService::installShared(analytics); }
    void TearDown() override { AnalyticsService::installShared(nullptr); }

    size_t handoffEvents() const { return analyticsHttp->requestsTo("en=handoff_token_created").size(); }

    testing::TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<FakeHttpClient> analyticsHttp = std::make_shared<FakeHttpClient>();
    std::shared_ptr<AnalyticsService> analytics = std::make_shared<AnalyticsService>(
        defaults, analyticsHttp,
        AnalyticsSettings::from(config::Config::fromMap({{"ANALYTICS_URL", "http://127.0.0.1:3002"}})));
};

TEST_F(FirestoreHandoffTest, CreatesTheDocumentAndHandsBackItsToken) {
    auto service = make();
    std::vector<std::optional<std::string>> results;
    service->createDeviceHandoff("uid-1", "dev-1", "Desk \"A\"", [&](auto token) { results.push_back(token); });
    ASSERT_EQ(http->exchanges.size(), 1u);
    const auto& request = http->exchanges[0]->request;
    const std::string prefix = std::string(kRoot) + "/onboardingHandoffs/";
    ASSERT_EQ(request.url.substr(0, prefix.size()), prefix);
    const std::string token = request.url.substr(prefix.size());
    ASSERT_EQ(token.size(), 16u);
    for (char c : token) EXPECT_NE(FirestoreService::kTokenAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    const Json fields = body(*http->exchanges[0])["fields"];
    const std::string created = *core::formatIso8601Seconds(clock.wallMillis());
    EXPECT_EQ(fields, (Json{{"uid", {{"stringValue", "uid-1"}}},
                            {"deviceId", {{"stringValue", "dev-1"}}},
                            {"deviceName", {{"stringValue", "Desk \"A\""}}},
                            {"createdAt", {{"timestampValue", created}}},
                            {"expiresAt", {{"timestampValue", *core::formatIso8601Seconds(clock.wallMillis() + 900'000)}}},
                            {"usedAt", {{"nullValue", nullptr}}},
                            {"source", {{"stringValue", "vad_orozi_handoff"}}}}));
    EXPECT_EQ(*core::parseIso8601Seconds(fields["expiresAt"]["timestampValue"].get<std::string>()) -
                  *core::parseIso8601Seconds(created),
              900'000);

    EXPECT_TRUE(results.empty());
    http->respond(0, FakeHttpClient::json(200, "{}"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], token);
    EXPECT_EQ(handoffEvents(), 1u);
    EXPECT_TRUE(logged("[FirestoreService] Created device handoff"));
    EXPECT_FALSE(anyLineHas(token));

    // Every hand-off has its own token.
    service->createDeviceHandoff("uid-1", "dev-1", "Desk", nullptr);
    EXPECT_NE(http->exchanges[1]->request.url, request.url);
}

TEST_F(FirestoreHandoffTest, FailuresGiveNoTokenNoEventAndNeverLogTheToken) {
    auto service = make();
    std::vector<std::optional<std::string>> results;
    auto collect = [&](std::optional<std::string> token) { results.push_back(std::move(token)); };
    const std::string prefix = std::string(kRoot) + "/onboardingHandoffs/";
    const auto tokenOf = [&](size_t i) { return http->exchanges[i]->request.url.substr(prefix.size()); };

    service->createDeviceHandoff("uid-1", "dev-1", "Desk", collect);
    http->respond(0, FakeHttpClient::json(409, R"({"error":"projects/p/documents/onboardingHandoffs/)" + tokenOf(0) +
                                                   R"( exists"})"));
    service->createDeviceHandoff("uid-1", "dev-1", "Desk", collect);
    http->respond(1, FakeHttpClient::lost("Error transferring " + http->exchanges[1]->request.url));
    auth.mode = TokenSource::Mode::none;
    service->createDeviceHandoff("uid-1", "dev-1", "Desk", collect);

    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(logs.count("[FirestoreService] Failed to create device handoff"), 3u);
    EXPECT_TRUE(anyLineHas("[FirestoreService] HTTP 409: "));
    EXPECT_TRUE(anyLineHas("[FirestoreService] Network error: Error transferring "));
    EXPECT_FALSE(anyLineHas(tokenOf(0)));
    EXPECT_FALSE(anyLineHas(tokenOf(1)));
    EXPECT_EQ(handoffEvents(), 0u);
    EXPECT_EQ(http->exchanges.size(), 2u);
}

TEST(FirestoreHandoffToken, EachCharacterIsPickedByMultiplyAndReject) {
    // x * 62 / 2^64 picks the character; draws whose low half is below 2^64 mod 62 (= 16) are
    // thrown away, so each character is reached by the same number of draws.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t a = 0x421084210842108, b = 0x421084210842109;  // last 'a', first 'b'
    const uint64_t e = 0x7FFFFFFFFFFFFFFF, f = 0x8000000000000001;
    const uint64_t nine = 0xFBDEF7BDEF7BDEF8;  // first '9', low half exactly 16
    const std::vector<uint64_t> rejected = {0, 892584390663365401, 0x8000000000000000};
    std::vector<uint64_t> draws = rejected;
    for (int i = 0; draws.size() < rejected.size() + 16; ++i) {
        const uint64_t cycle[] = {a, b, e, f, nine, kMax};
        draws.push_back(cycle[i % 6]);
    }
    size_t used = 0;
    const auto sequence = [&](uint64_t& out) {
        if (used == draws.size()) return false;
        out = draws[used++];
        return true;
    };
    EXPECT_EQ(FirestoreService::makeHandoffToken(sequence), "abEF99abEF99abEF");
    EXPECT_EQ(used, draws.size());

    // A failing source, or one that gives nothing but rejected draws, gives no token.
    EXPECT_EQ(FirestoreService::makeHandoffToken([](uint64_t&) { return false; }), std::nullopt);
    EXPECT_EQ(FirestoreService::makeHandoffToken([](uint64_t& out) { return (out = 0), true; }), std::nullopt);
    EXPECT_EQ(FirestoreService::makeHandoffToken(nullptr), std::nullopt);
}

TEST(FirestoreHandoffToken, SecureTokensUseTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> tokens;
    for (int i = 0; i < 200; ++i) {
        const auto token = FirestoreService::makeHandoffToken();
        ASSERT_TRUE(token);
        ASSERT_EQ(token->size(), 16u);
        seen.insert(token->begin(), token->end());
        tokens.insert(*token);
    }
    // 3,200 uniform draws miss one of 62 characters with a chance of about 62 * e^-51.
    std::string alphabet(FirestoreService::kTokenAlphabet);
    std::sort(alphabet.begin(), alphabet.end());
    EXPECT_EQ(std::string(seen.begin(), seen.end()), alphabet);
    EXPECT_EQ(tokens.size(), 200u);
}

}  // namespace
}  // namespace vantorel::account
