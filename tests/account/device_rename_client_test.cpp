#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "account/native_device_rename_client.h"
#include "account/sign_in_test_support.h"
#include "authority/authority_errors.h"
#include "config/config.h"
#include "core/async.h"
#include "core/digest.h"
#include "core/iso8601.h"
#include "core/json.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "operations/native_device_rename_adapter.h"
#include "operations/native_dispatch_error.h"
#include "support/task_runner.h"

using namespace vantorel;
using namespace vantorel::account;
using vantorel::testing::FakeHttpClient;
using json = nlohmann::json;
using RenameE = NativeDeviceRenameError;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRenameProject = "vantorel-test";
constexpr const char* kRenameOrigin = "https://documents.test";
constexpr const char* kRenameOwner = "owner-1";
constexpr const char* kRenameDevice = "DEV_1-a";
constexpr const char* kRenameUpdateTime = "2026-12-16T10:11:12.123456Z";
const std::string kRenameToken = "header.payload.signature-_x";

std::string renameDocumentName(const std::string& device) {
    return std::string("projects/") + kRenameProject + "/databases/(default)/documents/devices/" + device;
}

std::string deviceOf(const std::string& url) {
    const auto start = url.find("/devices/") + 9;
    return url.substr(start, url.find('?') - start);
}

// What the service answers to a masked read.
json readDocument(const std::string& owner, const std::string& device) {
    return {{"name", renameDocumentName(device)},
            {"fields", {{"ownerUid", {{"stringValue", owner}}}, {"deviceId", {{"stringValue", device}}}}},
            {"updateTime", kRenameUpdateTime}};
}

// What the service answers to the write: the document masked to the alias.
json echoDocument(const std::string& device, const std::string& alias) {
    return {{"name", renameDocumentName(device)},
            {"fields", {{"alias", {{"stringValue", alias}}}}},
            {"updateTime", "2026-12-16T10:20:00.000001Z"}};
}

std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, v] : QUrlQuery(QUrl(QString::fromStdString(url))).queryItems(QUrl::FullyDecoded))
        items.emplace_back(k.toStdString(), v.toStdString());
    return items;
}

class RecordingFence final : public DeviceRenameFence {
public:
    void step(const std::function<void()>& checking, const std::function<void()>& body) override {
        ++steps;
        if (!open) throw std::runtime_error("fence closed");
        if (check) check();
        checking();
        if (check) check();
        began = true;
        body();
    }
    bool open = true;
    bool began = false;
    int steps = 0;
    std::function<void()> check;
};

class RecordingCompletion final : public DeviceRenameCompletion {
public:
    void completed() override { ++completions; }
    void failed() override { ++failures; }
    int completions = 0;
    int failures = 0;
};

using PrepareResult = core::Expected<PreparedDeviceRename, DeviceRenameFailure>;

class DeviceRenameTest : public ::testing::Test {
protected:
    DeviceRenameTest() {
        http->responder = [this](FakeHttpClient::Exchange& exchange) -> std::optional<HttpResult> {
            if (exchange.request.method == "GET") {
                if (onRead) onRead();
                if (readAnswer) return *readAnswer;
                return FakeHttpClient::json(200, readDocument(documentOwner, deviceOf(exchange.request.url)).dump());
            }
            return writeAnswer;
        };
    }

    NativeDeviceRenameClient client() {
        auto made = NativeDeviceRenameClient::create(kRenameProject, kRenameOrigin, http, scheduler);
        EXPECT_TRUE(made.has_value());
        return std::move(made.value());
    }

    NativeRenameCredential credential(std::chrono::milliseconds validFor = 3600s) const {
        return {kRenameToken, scheduler.clock().wallMillis() + validFor.count()};
    }

    PrepareResult prepare(const std::string& name = "Kitchen Mac", const std::string& owner = kRenameOwner,
                          const std::string& device = kRenameDevice) {
        // The fake answers at once, so the task is done when it returns.
        std::optional<PrepareResult> out;
        auto c = client();
        auto task = vantorel::testing::keepResult(c.prepare(owner, device, name, credential(), [this] { return current; },
                                           [this] { onStart(); }, [this] { ++commits; }),
                                 &out);
        EXPECT_TRUE(out.has_value());
        if (!out) return core::unexpected(DeviceRenameFailure::cancellation());
        return std::move(*out);
    }

    void onStart() {
        ++starts;
        requestsAtStart = http->exchanges.size();
    }

    std::vector<std::shared_ptr<FakeHttpClient::Exchange>> writes() const { return http->requestsTo("alias"); }

    core::ManualScheduler scheduler;
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::string documentOwner = kRenameOwner;
    std::optional<HttpResult> readAnswer;
    std::optional<HttpResult> writeAnswer;  // none: the write waits for the test
    std::function<void()> onRead;
    bool current = true;
    int starts = 0;
    int commits = 0;
    size_t requestsAtStart = 0;
    RecordingFence fence;
    std::shared_ptr<RecordingCompletion> completion = std::make_shared<RecordingCompletion>();
};

TEST(DeviceRenameClientCreate, ProjectAndServiceRules) {
    core::ManualScheduler scheduler;
    auto http = std::make_shared<FakeHttpClient>();
    const struct {
        std::string project;
        std::string url;
        bool ok;
    } cases[] = {
        {"abcdef", kRenameOrigin, true},
        {"a2345-7", kRenameOrigin, true},
        {"a" + std::string(62, 'b'), kRenameOrigin, true},
        {"a" + std::string(63, 'b'), kRenameOrigin, false},
        {"abcde", kRenameOrigin, false},
        {"Abcdef", kRenameOrigin, false},
        {"abcdeF", kRenameOrigin, false},
        {"abcdef-", kRenameOrigin, false},
        {"1bcdef", kRenameOrigin, false},
        {"abc.def", kRenameOrigin, false},
        {"abcdef", "https://documents.test/", true},
        {"abcdef", "http://127.0.0.1:8099", true},
        {"abcdef", "http://documents.test", false},
        {"abcdef", "https://documents.test/v1", false},
        {"abcdef", "https://documents.test?x=1", false},
        {"abcdef", "https://user@documents.test", false},
        {"abcdef", "", false},
    };
    for (const auto& c : cases) {
        auto made = NativeDeviceRenameClient::create(c.project, c.url, http, scheduler);
        EXPECT_EQ(made.has_value(), c.ok) << c.project << " " << c.url;
        if (!c.ok && !made) { EXPECT_EQ(made.error(), RenameE::invalidIdentity); }
    }
    // Plain http to loopback only when the HTTP client allows it (the local environment).
    auto strict = std::make_shared<FakeHttpClient>(false);
    EXPECT_FALSE(NativeDeviceRenameClient::create("abcdef", "http://127.0.0.1:8099", strict, scheduler).has_value());

    auto configured = NativeDeviceRenameClient::fromConfiguration(
        config::Config::fromMap({{config::Config::kFirebaseProjectId, "vantorel-demo"},
                                 {config::Config::kDocumentServiceURL, "http://127.0.0.1:9"}}),
        http, scheduler);
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(configured->projectId(), "vantorel-demo");
}

TEST(DeviceRenameClientTimestamp, AcceptsOnlyTheDocumentForm) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"\"2026-12-16T10:11:12Z\"", true},
        {"\"2026-12-16T10:11:12.1Z\"", true},
        {"\"2026-12-16T10:11:12.123456789Z\"", true},
        {"\"2026-12-16T10:11:12.1234567890Z\"", false},
        {"\"2026-12-16T10:11:12.Z\"", false},
        {"\"2026-12-16T10:11:12\"", false},
        {"\"2026-12-16t10:11:12Z\"", false},
        {"\"2026-12-16 10:11:12Z\"", false},
        {"\"2026-12-16T10:11:12+00:00\"", false},
        {"\"2026-1-16T10:11:12Z\"", false},
        {"\"2026-12-16T10:11:12Z \"", false},
        {"12", false},
        {"{\"timestampValue\":\"2026-12-16T10:11:12Z\"}", false},
    };
    for (const auto& c : cases) {
        auto doc = core::json::parseObject("{\"v\":" + c.text + "}", {1024, 8});
        ASSERT_TRUE(doc.has_value()) << c.text;
        const auto found = NativeDeviceRenameClient::timestamp(*doc.value().root().find("v"));
        EXPECT_EQ(found.has_value(), c.ok) << c.text;
        if (found) { EXPECT_EQ("\"" + *found + "\"", c.text); }
    }
}

TEST(DeviceRenameClientProfile, EightSecondsInAllNoRedirectionAtMost8192Bytes) {
    const HttpProfile profile = NativeDeviceRenameClient::secureConfiguration();
    EXPECT_EQ(profile.timeLimit, 8000ms);
    EXPECT_EQ(profile.timeLimitKind, HttpProfile::TimeLimit::sinceStart);
    EXPECT_TRUE(profile.maxResponseBytes == std::optional<std::size_t>(8192));
    EXPECT_FALSE(profile.followRedirects);
    EXPECT_TRUE(profile.onlyStatus == std::optional<int>(200));
}

TEST_F(DeviceRenameTest, InputRulesRefuseBeforeAnythingIsSent) {
    const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 code units
    std::string eighty;
    for (int i = 0; i < 40; ++i) eighty += smile;
    const struct {
        std::string owner;
        std::string device;
        std::string name;
        bool ok;
    } cases[] = {
        {kRenameOwner, kRenameDevice, std::string(80, 'n'), true},
        {kRenameOwner, kRenameDevice, eighty, true},
        {kRenameOwner, kRenameDevice, "Caf\xC3\xA9 M\xC3\xA4" "c", true},
        {kRenameOwner, kRenameDevice, std::string(81, 'n'), false},
        {kRenameOwner, kRenameDevice, eighty + "n", false},
        {kRenameOwner, kRenameDevice, "", false},
        {kRenameOwner, kRenameDevice, " Mac", false},
        {kRenameOwner, kRenameDevice, "Mac\n", false},
        {kRenameOwner, kRenameDevice, "My\tMac", false},
        {kRenameOwner, kRenameDevice, "My\x7FMac", false},
        {kRenameOwner, kRenameDevice, "\xC2\xA0Mac", false},  // no-break space
        {kRenameOwner, kRenameDevice, "Mac\xE2\x80\xA8", false},  // line separator
        {kRenameOwner, kRenameDevice, "Mac\xC3", false},  // not UTF-8
        {std::string(128, 'o'), kRenameDevice, "Mac", true},
        {std::string(129, 'o'), kRenameDevice, "Mac", false},
        {"", kRenameDevice, "Mac", false},
        {kRenameOwner, std::string(64, 'a') + std::string(32, '_') + std::string(32, '-'), "Mac", true},
        {kRenameOwner, std::string(129, 'a'), "Mac", false},
        {kRenameOwner, "dev.1", "Mac", false},
        {kRenameOwner, "dev/1", "Mac", false},
        {kRenameOwner, "", "Mac", false},
    };
    for (const auto& c : cases) {
        documentOwner = c.owner;
        const size_t before = http->exchanges.size();
        const auto result = prepare(c.name, c.owner, c.device);
        EXPECT_EQ(result.has_value(), c.ok) << c.owner << " / " << c.device << " / " << c.name;
        if (!c.ok) {
            if (!result) { EXPECT_EQ(result.error(), DeviceRenameFailure::of(RenameE::invalidIdentity)); }
            EXPECT_EQ(http->exchanges.size(), before) << c.name;
        }
    }
    current = false;
    const size_t before = http->exchanges.size();
    documentOwner = kRenameOwner;
    const auto stale = prepare();
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(stale.error().is(RenameE::invalidIdentity));
    EXPECT_EQ(http->exchanges.size(), before);
}

TEST_F(DeviceRenameTest, CredentialRules) {
    const struct {
        std::string token;
        std::chrono::milliseconds validFor;
        bool ok;
    } cases[] = {
        {kRenameToken, 3000ms, true},
        {kRenameToken, 2000ms, false},
        {kRenameToken, 2001ms, true},
        {kRenameToken, -1000ms, false},
        {std::string(16384, 'a'), 3600s, true},
        {std::string(16385, 'a'), 3600s, false},
        {"", 3600s, false},
        {"abc def", 3600s, false},
        {"abc\r\nX-Evil: 1", 3600s, false},
        {"abc+/=", 3600s, false},
    };
    for (const auto& c : cases) {
        const size_t before = http->exchanges.size();
        std::optional<PrepareResult> out;
        auto cl = client();
        auto task = vantorel::testing::keepResult(cl.prepare(kRenameOwner, kRenameDevice, "Mac",
                                            {c.token, scheduler.clock().wallMillis() + c.validFor.count()},
                                            [] { return true; }, [] {}, [] {}),
                                 &out);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->has_value(), c.ok) << c.token.size() << " " << c.validFor.count();
        if (!c.ok) { EXPECT_EQ(http->exchanges.size(), before); }
    }
}

TEST_F(DeviceRenameTest, ReadIsAMaskedGetOfTheDeviceDocument) {
    const auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->updateTime(), kRenameUpdateTime);
    ASSERT_EQ(http->exchanges.size(), 1u);
    const HttpRequest& request = http->exchanges[0]->request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, std::string(kRenameOrigin) + "/v1/" + renameDocumentName(kRenameDevice) +
                               "?mask.fieldPaths=ownerUid&mask.fieldPaths=deviceId");
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + kRenameToken);
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(request.body.has_value());
    EXPECT_EQ(request.profile.timeLimit, 8000ms);
    EXPECT_FALSE(request.profile.followRedirects);
    EXPECT_TRUE(request.profile.maxResponseBytes == std::optional<std::size_t>(8192));
    // Nothing is written by preparation.
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(starts, 0);
}

TEST_F(DeviceRenameTest, ReadFailuresMapToTheirErrors) {
    auto status = [](int code, std::string body = "") {
        HttpResponse response;
        response.status = code;
        response.body = std::move(body);
        return HttpResult(response);
    };
    HttpResponse broken;
    broken.status = 200;
    broken.error = HttpFailure{HttpFailure::Kind::transport, 2, "closed"};
    const std::string padded = readDocument(kRenameOwner, kRenameDevice).dump();
    const struct {
        const char* what;
        HttpResult answer;
        std::optional<DeviceRenameFailure> expected;  // none: prepared
    } cases[] = {
        {"404", status(404), DeviceRenameFailure::of(RenameE::unavailable)},
        {"redirect", status(302), DeviceRenameFailure::of(RenameE::unavailable)},
        {"500", status(500, "{}"), DeviceRenameFailure::of(RenameE::unavailable)},
        {"timeout", FakeHttpClient::failure(HttpFailure::Kind::timedOut), DeviceRenameFailure::of(RenameE::unavailable)},
        {"lost", FakeHttpClient::lost(), DeviceRenameFailure::of(RenameE::unavailable)},
        {"error after status", HttpResult(broken), DeviceRenameFailure::of(RenameE::unavailable)},
        {"too large", FakeHttpClient::failure(HttpFailure::Kind::tooLarge),
         DeviceRenameFailure::of(RenameE::invalidResponse)},
        {"8193 bytes", status(200, padded + std::string(8193 - padded.size(), ' ')),
         DeviceRenameFailure::of(RenameE::invalidResponse)},
        {"8192 bytes", status(200, padded + std::string(8192 - padded.size(), ' ')), std::nullopt},
        {"cancelled", FakeHttpClient::failure(HttpFailure::Kind::cancelled), DeviceRenameFailure::cancellation()},
    };
    for (const auto& c : cases) {
        readAnswer = c.answer;
        const size_t before = http->exchanges.size();
        const auto result = prepare();
        EXPECT_EQ(http->exchanges.size(), before + 1) << c.what;  // a redirection is not followed
        if (c.expected) {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), *c.expected) << c.what;
        } else {
            EXPECT_TRUE(result.has_value()) << c.what;
        }
    }
    EXPECT_TRUE(writes().empty());
}

TEST_F(DeviceRenameTest, DocumentThatIsNotOursIsChanged) {
    auto with = [](std::function<void(json&)> edit) {
        json doc = readDocument(kRenameOwner, kRenameDevice);
        edit(doc);
        return FakeHttpClient::json(200, doc.dump());
    };
    const struct {
        const char* what;
        HttpResult answer;
    } cases[] = {
        {"other owner", with([](json& d) { d["fields"]["ownerUid"]["stringValue"] = "owner-2"; })},
        {"other device", with([](json& d) { d["fields"]["deviceId"]["stringValue"] = "DEV_2"; })},
        {"other name", with([](json& d) { d["name"] = renameDocumentName("DEV_2"); })},
        {"owner not text", with([](json& d) { d["fields"]["ownerUid"] = {{"integerValue", "1"}}; })},
        {"no fields", with([](json& d) { d.erase("fields"); })},
        {"no update time", with([](json& d) { d.erase("updateTime"); })},
        {"bad update time", with([](json& d) { d["updateTime"] = "2026-12-16T10:11:12.1234567890Z"; })},
        {"update time not text", with([](json& d) { d["updateTime"] = 5; })},
        {"not JSON", FakeHttpClient::json(200, "<html>")},
        {"array", FakeHttpClient::json(200, "[]")},
        {"empty", FakeHttpClient::json(200, "")},
        {"duplicate name", FakeHttpClient::json(200, "{\"name\":\"a\",\"name\":\"b\"}")},
    };
    for (const auto& c : cases) {
        readAnswer = c.answer;
        const auto result = prepare();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), DeviceRenameFailure::of(RenameE::changed)) << c.what;
    }
    EXPECT_TRUE(writes().empty());

    // Stopping being current while the read was out is also a change.
    readAnswer.reset();
    onRead = [this] { current = false; };
    const auto stale = prepare();
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(stale.error().is(RenameE::changed));
}

TEST_F(DeviceRenameTest, CancellationBeforeOrDuringTheRead) {
    auto cancelled = std::make_shared<core::Cancellation>();
    cancelled->cancel();
    auto c = client();
    std::optional<PrepareResult> early;
    auto first = vantorel::testing::keepResult(c.prepare(kRenameOwner, kRenameDevice, "Mac", credential(), [] { return true; }, [] {},
                                        [] {}, cancelled),
                              &early);
    ASSERT_TRUE(early.has_value());
    ASSERT_FALSE(early->has_value());
    EXPECT_EQ(early->error(), DeviceRenameFailure::cancellation());
    EXPECT_TRUE(http->exchanges.empty());

    // The read is held; the caller cancels; the answer that still arrives is not used.
    auto cancellation = std::make_shared<core::Cancellation>();
    readAnswer.reset();
    http->responder = nullptr;
    std::optional<PrepareResult> out;
    auto task = vantorel::testing::keepResult(c.prepare(kRenameOwner, kRenameDevice, "Mac", credential(), [] { return true; }, [] {},
                                       [] {}, cancellation),
                             &out);
    ASSERT_EQ(http->waitingCount(), 1u);
    EXPECT_EQ(http->exchanges[0]->cancellation, cancellation);
    cancellation->cancel();
    http->respond(0, FakeHttpClient::json(200, readDocument(kRenameOwner, kRenameDevice).dump()));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error(), DeviceRenameFailure::cancellation());
}

TEST_F(DeviceRenameTest, CommittedWriteIsConditionalOnTheReadAndSealedAsSucceeded) {
    core::LogCapture logs;
    const auto prepared = prepare("Kitchen Mac");
    ASSERT_TRUE(prepared.has_value());
    scheduler.manualClock().advance(5000);

    prepared->start(fence, completion);
    EXPECT_TRUE(fence.began);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(requestsAtStart, 1u);  // onStart runs before the write goes out
    ASSERT_EQ(writes().size(), 1u);
    const HttpRequest& request = writes()[0]->request;
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_TRUE(request.url.starts_with(std::string(kRenameOrigin) + "/v1/" + renameDocumentName(kRenameDevice) + "?"));
    const std::vector<std::pair<std::string, std::string>> expectedItems = {
        {"currentDocument.updateTime", kRenameUpdateTime},
        {"updateMask.fieldPaths", "alias"},
        {"updateMask.fieldPaths", "updatedAt"},
        {"mask.fieldPaths", "alias"}};
    EXPECT_EQ(queryItems(request.url), expectedItems);
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + kRenameToken);
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(request.profile.timeLimit, 8000ms);
    EXPECT_FALSE(request.profile.followRedirects);
    const json expectedBody = {
        {"fields",
         {{"alias", {{"stringValue", "Kitchen Mac"}}},
          {"updatedAt", {{"timestampValue", *core::formatIso8601Seconds(scheduler.clock().wallMillis())}}}}}};
    EXPECT_EQ(json::parse(request.body.value_or("null")), expectedBody);

    http->respond(1, FakeHttpClient::json(200, echoDocument(kRenameDevice, "Kitchen Mac").dump()));
    // Sealing waits for the main queue.
    EXPECT_EQ(completion->completions, 0);
    scheduler.runPending();
    EXPECT_EQ(completion->completions, 1);
    EXPECT_EQ(completion->failures, 0);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(writes().size(), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kRenameToken), std::string::npos) << line;
}

TEST_F(DeviceRenameTest, AnythingButAMatchingEchoIsUncertain) {
    auto status = [](int code) {
        HttpResponse response;
        response.status = code;
        return HttpResult(response);
    };
    const std::string echo = echoDocument(kRenameDevice, "Kitchen Mac").dump();
    const struct {
        const char* what;
        HttpResult answer;
    } cases[] = {
        {"other alias", FakeHttpClient::json(200, echoDocument(kRenameDevice, "Kitchen").dump())},
        {"other document", FakeHttpClient::json(200, echoDocument("DEV_2", "Kitchen Mac").dump())},
        {"no update time",
         FakeHttpClient::json(200, [] {
             json d = echoDocument(kRenameDevice, "Kitchen Mac");
             d.erase("updateTime");
             return d.dump();
         }())},
        {"precondition refused", status(400)},
        {"redirect", status(307)},
        {"timed out after sending", FakeHttpClient::failure(HttpFailure::Kind::timedOut)},
        {"lost", FakeHttpClient::lost()},
        {"too large", FakeHttpClient::failure(HttpFailure::Kind::tooLarge)},
        {"8193 bytes", FakeHttpClient::json(200, echo + std::string(8193 - echo.size(), ' '))},
        {"not JSON", FakeHttpClient::json(200, "ok")},
    };
    for (const auto& c : cases) {
        completion = std::make_shared<RecordingCompletion>();
        const int commitsBefore = commits;
        const auto prepared = prepare("Kitchen Mac");
        ASSERT_TRUE(prepared.has_value()) << c.what;
        prepared->start(fence, completion);
        http->respond(http->exchanges.size() - 1, c.answer);
        scheduler.runPending();
        EXPECT_EQ(completion->failures, 1) << c.what;
        EXPECT_EQ(completion->completions, 0) << c.what;
        EXPECT_EQ(commits, commitsBefore) << c.what;
    }
}

TEST_F(DeviceRenameTest, CommittedAfterTheOperationStoppedBeingCurrentKeepsTheLocalAlias) {
    const auto prepared = prepare("Kitchen Mac");
    ASSERT_TRUE(prepared.has_value());
    prepared->start(fence, completion);
    current = false;  // the connection was replaced meanwhile
    http->respond(1, FakeHttpClient::json(200, echoDocument(kRenameDevice, "Kitchen Mac").dump()));
    scheduler.runPending();
    EXPECT_EQ(completion->completions, 1);
    EXPECT_EQ(commits, 0);
}

TEST_F(DeviceRenameTest, EffectRefusalsSendNothing) {
    writeAnswer = FakeHttpClient::json(200, echoDocument(kRenameDevice, "Mac").dump());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool fenceError;  // the fence's own error passes through
        int failures;     // a write built before the step refused it is reported off
    };
    const Case cases[] = {
        {"no longer current", [this] { current = false; }, false, 0},
        {"credential expires within 2 s",
         [this] { scheduler.manualClock().advance(3600'000 - 2000); }, false, 0},
        {"fence closed", [this] { fence.open = false; }, true, 1},
        {"fence check throws", [this] { fence.check = [] { throw std::runtime_error("authority lost"); }; }, true, 1},
        {"stops being current inside the step",
         [this] { fence.check = [this] { current = false; }; }, false, 1},
    };
    for (const auto& c : cases) {
        current = true;
        fence = RecordingFence();
        completion = std::make_shared<RecordingCompletion>();
        const int startsBefore = starts;
        const auto prepared = prepare("Mac");
        ASSERT_TRUE(prepared.has_value()) << c.what;
        c.arrange();
        if (c.fenceError) {
            EXPECT_THROW(prepared->start(fence, completion), std::runtime_error) << c.what;
        } else {
            try {
                prepared->start(fence, completion);
                ADD_FAILURE() << c.what << ": no error";
            } catch (const NativeDeviceRenameFailure& failure) {
                EXPECT_EQ(failure.error(), RenameE::invalidIdentity) << c.what;
            }
        }
        EXPECT_TRUE(writes().empty()) << c.what;
        EXPECT_EQ(starts, startsBefore) << c.what;
        scheduler.runPending();
        EXPECT_EQ(completion->completions, 0) << c.what;
        EXPECT_EQ(completion->failures, c.failures) << c.what;
        EXPECT_EQ(commits, 0);
    }
}

TEST_F(DeviceRenameTest, EffectOffTheMainThreadIsRefused) {
    const auto prepared = prepare("Mac");
    ASSERT_TRUE(prepared.has_value());
    std::optional<RenameE> error;
    std::thread other([&] {
        try {
            prepared->start(fence, completion);
        } catch (const NativeDeviceRenameFailure& failure) {
            error = failure.error();
        }
    });
    other.join();
    EXPECT_TRUE(error == RenameE::invalidIdentity);
    EXPECT_EQ(fence.steps, 0);
    EXPECT_TRUE(writes().empty());
}

// ---- bound to the typed operations ----

authority::NativeOperationBinding renameBinding() {
    authority::NativeOperationBinding b;
    b.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b.accountId = kRenameOwner;
    b.deviceId = kRenameDevice;
    b.actor = "agent";
    b.holder = "holder-1";
    b.action = "device:rename";
    b.parametersHash = core::sha256Base64Url("{}");
    return b;
}

class RenameJournal final : public operations::NativeOperationOutcomeJournal {
public:
    std::optional<authority::NativeOperationReceipt> finish(const authority::NativeOperationBinding& binding,
                                                            const std::string& executionId,
                                                            authority::NativeOperationState state,
                                                            authority::NativeOperationEvidence evidence,
                                                            const std::optional<std::string>& reference) override {
        states.push_back(state);
        authority::NativeOperationReceipt receipt;
        receipt.binding = binding;
        receipt.executionId = executionId;
        receipt.deviceEpoch = "epoch-1";
        receipt.attempt = 1;
        receipt.version = int64_t(states.size());
        receipt.state = state;
        receipt.evidence = evidence;
        receipt.reference = reference;
        receipt.createdAt = 1000;
        receipt.updatedAt = 1000 + receipt.version;
        return receipt;
    }
    std::vector<authority::NativeOperationState> states;
};

TEST_F(DeviceRenameTest, BoundOperationRunsInTheEffectFenceAndSealsThroughTheCompletion) {
    auto journal = std::make_shared<RenameJournal>();
    auto opCompletion = operations::NativeOperationCompletion::create(scheduler, journal, renameBinding(), "exec-1");
    auto opFence = operations::NativeEffectFence::create(scheduler, [] {});
    auto prepared = prepare("Kitchen Mac");
    ASSERT_TRUE(prepared.has_value());
    const operations::NativePreparedOperation operation = operations::nativeDeviceRenameOperation(*prepared);
    EXPECT_EQ(operation.powerIntent, nullptr);
    EXPECT_FALSE(operation.awaitSettlement);

    const auto result = operation.start(*opFence, opCompletion);
    EXPECT_EQ(result, (operations::NativeOperationEffectResult{operations::NativeOperationEffectResult::Kind::accepted,
                                                               std::nullopt}));
    EXPECT_TRUE(opFence->hasBegun());
    ASSERT_EQ(writes().size(), 1u);
    ASSERT_TRUE(opCompletion->open(result));
    http->respond(1, FakeHttpClient::json(200, echoDocument(kRenameDevice, "Kitchen Mac").dump()));
    scheduler.runPending();
    ASSERT_TRUE(opCompletion->latest().has_value());
    EXPECT_EQ(opCompletion->latest()->state, authority::NativeOperationState::succeeded);
    EXPECT_EQ(commits, 1);
}

TEST_F(DeviceRenameTest, BoundOperationInAClosedFenceIsInvalidCommandAndSendsNothing) {
    auto journal = std::make_shared<RenameJournal>();
    auto opCompletion = operations::NativeOperationCompletion::create(scheduler, journal, renameBinding(), "exec-2");
    auto opFence = operations::NativeEffectFence::create(scheduler, [] {});
    auto prepared = prepare("Mac");
    ASSERT_TRUE(prepared.has_value());
    const auto operation = operations::nativeDeviceRenameOperation(*prepared);
    opFence->close();  // the fence closed between preparation and the effect
    try {
        operation.start(*opFence, opCompletion);
        ADD_FAILURE() << "no error";
    } catch (const operations::NativeDispatchFailure& failure) {
        EXPECT_EQ(failure.error(), operations::NativeDispatchError::invalidCommand);
    }
    EXPECT_FALSE(opFence->hasBegun());
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(starts, 0);
    scheduler.runPending();
    EXPECT_FALSE(opCompletion->latest().has_value());  // never opened: nothing written
}

}  // namespace
