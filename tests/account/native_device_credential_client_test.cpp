#include <gtest/gtest.h>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "account/device_credential_protocol.h"
#include "account/device_credential_transport.h"
#include "account/native_device_credential_client.h"
#include "account/native_device_signing_key.h"
#include "account/sign_in_test_support.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/log.h"
#include "await_task.h"
#include "p256_test_support.h"
#include "platform/fake/fake_secret_store.h"

using namespace vantorel;
using namespace vantorel::account;
using json = nlohmann::json;
using E = NativeDeviceCredentialError;
using Origin = DeviceCredentialFailure::Origin;

namespace {

constexpr const char* kProject = "demo";
constexpr const char* kOwner = "owner-1";
constexpr const char* kDevice = "AB-12";
const std::string kToken = "header.payload.signature";

struct Request {
    std::string path;
    std::string token;
    json body;
};

// Answers like an honest control plane through the recording HTTP client; a test changes the
// answer of one step (0 enrol challenge, 1 enrol finish, 2 connect challenge, 3 connect finish)
// before it is sent.
class FakeControlPlane {
public:
    explicit FakeControlPlane(core::ManualClock& clock) : clock_(clock) {
        http->responder = [this](vantorel::testing::FakeHttpClient::Exchange& exchange) { return answer(exchange); };
    }

    account::HttpResult answer(vantorel::testing::FakeHttpClient::Exchange& exchange) {
        const int step = int(requests.size());
        const QUrl url(QString::fromStdString(exchange.request.url));
        const std::string authorization = exchange.request.header("Authorization").value_or("");
        const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
        requests.push_back({url.path().toStdString(), token, json::parse(exchange.request.body.value_or(""))});
        urls.push_back(url);
        if (onRequest) onRequest(step, exchange.cancellation.get());
        if (auto it = transportAnswers.find(step); it != transportAnswers.end()) return it->second;
        json answer = honestAnswer(requests.back());
        if (auto it = changes.find(step); it != changes.end()) {
            if (std::holds_alternative<std::string>(it->second))
                return vantorel::testing::FakeHttpClient::json(200, std::get<std::string>(it->second));
            std::get<std::function<void(json&)>>(it->second)(answer);
        }
        return vantorel::testing::FakeHttpClient::json(200, answer.dump());
    }

    json honestAnswer(const Request& request) {
        const int64_t now = clock_.wallMillis();
        if (request.path.ends_with("/challenge")) {
            const auto point = core::base64UrlDecode(request.body["publicKey"].get<std::string>());
            publicKey = *point;
            purpose = request.body["purpose"].get<std::string>();
            nonce = core::base64UrlEncode(std::string(32, char('a' + requests.size())));
            return {{"challenge",
                     {{"nonce", nonce},
                      {"expiresAt", now + 60'000},
                      {"projectId", kProject},
                      {"ownerId", kOwner},
                      {"deviceId", request.body["deviceId"]},
                      {"purpose", purpose},
                      {"credentialId", core::sha256Base64Url(publicKey)},
                      {"generation", 3}}}};
        }
        const auto der = core::base64UrlDecode(request.body["signature"].get<std::string>());
        signaturesVerified += der && p256test::verifyP256(
                                         publicKey,
                                         std::string(device_credentials::kDomainLine) + request.body["nonce"].get<std::string>(),
                                         *der);
        json credential = {{"projectId", kProject},
                           {"ownerId", kOwner},
                           {"deviceId", request.body["deviceId"]},
                           {"credentialId", core::sha256Base64Url(publicKey)},
                           {"generation", 3}};
        if (purpose == "connect") {
            credential["deviceProof"] = proof;
            credential["expiresAt"] = now + 30'000;
        }
        return {{"credential", credential}};
    }

    std::shared_ptr<vantorel::testing::FakeHttpClient> http = std::make_shared<vantorel::testing::FakeHttpClient>();
    std::vector<Request> requests;
    std::vector<QUrl> urls;
    std::map<int, std::variant<std::function<void(json&)>, std::string>> changes;
    // What the HTTP client gives instead of the control plane's answer.
    std::map<int, account::HttpResult> transportAnswers;
    std::function<void(int, core::Cancellation*)> onRequest;
    std::string publicKey, purpose, nonce;
    std::string proof = "PROOF_proof-0123456789abcdefghijklmnopqrstu";
    int signaturesVerified = 0;

private:
    core::ManualClock& clock_;
};

class CredentialClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = NativeDeviceSigningKey::open(kProject, kDevice, keyStore);
        ASSERT_TRUE(opened);
        key.emplace(std::move(opened.value()));
    }

    NativeDeviceCredentialClient client(const std::string& url = "https://control.example") {
        auto made = NativeDeviceCredentialClient::create(url, kProject, false, plane->http, clock);
        EXPECT_TRUE(made);
        return std::move(made.value());
    }

    DeviceCredentialResult<std::string> proof(std::shared_ptr<core::Cancellation> cancellation = nullptr,
                                              std::string token = kToken, std::string owner = kOwner) {
        auto c = client();
        auto result = tasks::awaitTask(c.proof(owner, kDevice, token, *key, std::move(cancellation)));
        if (!result) return core::unexpected(DeviceCredentialFailure::from(Origin::transport, -1, "never finished"));
        return std::move(*result);
    }

    core::ManualClock clock;
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>(clock);
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    NativeDeviceKeychainStore keyStore{NativeDeviceKeychainStore::kSigningService, secrets};
    std::optional<NativeDeviceSigningKey> key;
};

TEST(CredentialClientConstruction, AcceptsOnlyABareSecureOriginOrLoopbackWhenAllowed) {
    core::ManualClock clock;
    auto transport = std::make_shared<vantorel::testing::FakeHttpClient>();
    struct Case {
        const char* url;
        bool allowLoopback;
        bool accepted;
    };
    const Case cases[] = {
        {"https://control.example", false, true},
        {"https://control.example/", false, true},
        {"https://control.example:8443", false, true},
        {"https://control.example/api", false, false},
        {"https://control.example/?a=1", false, false},
        {"https://control.example/#top", false, false},
        {"https://user@control.example", false, false},
        {"https://user:pw@control.example", false, false},
        {"https:///nohost", false, false},
        {"control.example", false, false},
        {"", false, false},
        {"ftp://control.example", true, false},
        {"wss://control.example", true, false},
        {"http://control.example", true, false},
        {"http://192.168.1.2:3002", true, false},
        {"http://localhost:3002", true, true},
        {"http://127.0.0.1:3002", true, true},
        {"http://[::1]:3002", true, true},
        {"http://127.0.0.1:3002", false, false},
        {"http://localhost.example.com", true, false},
        {"http://127.0.0.1:3002/x", true, false},
    };
    for (const auto& c : cases) {
        auto made = NativeDeviceCredentialClient::create(c.url, kProject, c.allowLoopback, transport, clock);
        EXPECT_EQ(bool(made), c.accepted) << c.url << " loopback=" << c.allowLoopback;
        if (!made) {
            EXPECT_TRUE(made.error().is(E::invalidIdentity));
        }
    }
    EXPECT_FALSE(NativeDeviceCredentialClient::create("https://control.example", "", false, transport, clock));
}

TEST_F(CredentialClientTest, FourPostsInOrderGiveTheProof) {
    core::LogCapture logs;
    auto result = proof();
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result.value(), plane->proof);

    ASSERT_EQ(plane->requests.size(), 4u);
    const char* paths[] = {"/native/device-credentials/challenge", "/native/device-credentials/finish",
                           "/native/device-credentials/challenge", "/native/device-credentials/finish"};
    const char* purposes[] = {"enroll", "enroll", "connect", "connect"};
    for (int i = 0; i < 4; ++i) {
        const auto& r = plane->requests[i];
        EXPECT_EQ(r.path, paths[i]);
        EXPECT_EQ(plane->urls[i].host().toStdString(), "control.example");
        EXPECT_EQ(r.token, kToken);
        EXPECT_EQ(r.body["deviceId"], kDevice);
        if (i % 2 == 0) {
            EXPECT_EQ(r.body.size(), 3u);
            EXPECT_EQ(r.body["purpose"], purposes[i]);
            EXPECT_EQ(r.body["publicKey"].get<std::string>().size(), 87u);
            EXPECT_EQ(core::base64UrlDecode(r.body["publicKey"].get<std::string>()), key->publicKey());
        } else {
            EXPECT_EQ(r.body.size(), 3u);
            EXPECT_EQ(r.body["nonce"].get<std::string>().size(), 43u);
        }
    }
    EXPECT_EQ(plane->signaturesVerified, 2);
    // Nothing of the exchange reaches the log.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CredentialClientTest, EveryCheckOfTheAnswersHolds) {
    using Change = std::function<void(json&)>;
    auto inner = [](const char* outer, Change f) -> Change { return [=](json& a) { f(a[outer]); }; };
    auto challenge = [&](Change f) { return inner("challenge", f); };
    auto credential = [&](Change f) { return inner("credential", f); };
    auto expiry = [&](int64_t offset) { return [this, offset](json& o) { o["expiresAt"] = clock.wallMillis() + offset; }; };
    auto generation = [](json value) { return [value](json& o) { o["generation"] = value; }; };

    struct Case {
        const char* name;
        std::map<int, Change> changes;
        std::optional<E> expected;  // none: accepted
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"extra top-level key", {{0, [](json& a) { a["more"] = 1; }}}, E::invalidResponse, 1},
        {"challenge not an object", {{0, [](json& a) { a["challenge"] = "x"; }}}, E::invalidResponse, 1},
        {"challenge with a ninth key", {{0, challenge([](json& o) { o["extra"] = true; })}}, E::invalidResponse, 1},
        {"challenge missing a key", {{0, challenge([](json& o) { o.erase("purpose"); })}}, E::invalidResponse, 1},
        {"other purpose", {{0, challenge([](json& o) { o["purpose"] = "connect"; })}}, E::invalidResponse, 1},
        {"other project", {{0, challenge([](json& o) { o["projectId"] = "demo2"; })}}, E::invalidResponse, 1},
        {"owner differs in case", {{0, challenge([](json& o) { o["ownerId"] = "Owner-1"; })}}, E::invalidResponse, 1},
        {"other device", {{2, challenge([](json& o) { o["deviceId"] = "AB-13"; })}}, E::invalidResponse, 3},
        {"other credential", {{0, challenge([](json& o) { o["credentialId"] = std::string(43, 'A'); })}},
         E::invalidResponse, 1},
        {"nonce not text", {{0, challenge([](json& o) { o["nonce"] = 5; })}}, E::invalidResponse, 1},
        {"nonce too short", {{0, challenge([](json& o) { o["nonce"] = std::string(42, 'A'); })}},
         E::invalidChallenge, 1},
        {"nonce with plus", {{2, challenge([](json& o) { o["nonce"] = std::string(42, 'A') + "+"; })}},
         E::invalidChallenge, 3},
        {"nonce expiry now", {{0, challenge(expiry(0))}}, E::invalidResponse, 1},
        {"nonce expiry 65000 ms ahead", {{0, challenge(expiry(65'000))}}, std::nullopt, 4},
        {"nonce expiry 65001 ms ahead", {{0, challenge(expiry(65'001))}}, E::invalidResponse, 1},
        {"nonce expiry in the past", {{2, challenge(expiry(-1))}}, E::invalidResponse, 3},
        {"nonce expiry as text", {{0, challenge([](json& o) { o["expiresAt"] = "soon"; })}}, E::invalidResponse, 1},
        {"nonce expiry fractional", {{0, challenge([this](json& o) { o["expiresAt"] = double(clock.wallMillis()) + 0.5; })}},
         std::nullopt, 4},
        {"generation true", {{0, challenge(generation(true))}}, E::invalidResponse, 1},
        {"generation 0", {{0, challenge(generation(0))}}, E::invalidResponse, 1},
        {"generation -1", {{0, challenge(generation(-1))}}, E::invalidResponse, 1},
        {"generation 1.5", {{0, challenge(generation(1.5))}}, E::invalidResponse, 1},
        {"generation as text", {{0, challenge(generation("3"))}}, E::invalidResponse, 1},
        {"generation 2^53", {{0, challenge(generation(9007199254740992ull))}}, E::invalidResponse, 1},
        {"generation 2^53-1 throughout",
         {{0, challenge(generation(9007199254740991ll))},
          {1, credential(generation(9007199254740991ll))},
          {2, challenge(generation(9007199254740991ll))},
          {3, credential(generation(9007199254740991ll))}},
         std::nullopt, 4},
        {"generation 3.0 written as a fraction", {{0, challenge(generation(3.0))}}, std::nullopt, 4},
        {"finish with a top-level extra key", {{1, [](json& a) { a["x"] = 1; }}}, E::invalidResponse, 2},
        {"finish credential not an object", {{1, [](json& a) { a["credential"] = json::array(); }}},
         E::invalidResponse, 2},
        {"enrol finish already carries a proof",
         {{1, credential([this](json& o) {
               o["deviceProof"] = plane->proof;
               o["expiresAt"] = clock.wallMillis() + 1000;
           })}},
         E::invalidResponse, 2},
        {"connect finish without the proof keys",
         {{3, credential([](json& o) {
               o.erase("deviceProof");
               o.erase("expiresAt");
           })}},
         E::invalidResponse, 4},
        {"finish names another generation", {{1, credential(generation(4))}}, E::invalidResponse, 2},
        {"finish names another owner", {{3, credential([](json& o) { o["ownerId"] = "owner-2"; })}},
         E::invalidResponse, 4},
        {"connect pass in another generation",
         {{2, challenge(generation(4))}, {3, credential(generation(4))}}, E::invalidResponse, 4},
        {"proof of 42 characters", {{3, credential([](json& o) { o["deviceProof"] = std::string(42, 'p'); })}},
         E::invalidResponse, 4},
        {"proof with padding", {{3, credential([](json& o) { o["deviceProof"] = std::string(42, 'p') + "="; })}},
         E::invalidResponse, 4},
        {"proof not text", {{3, credential([](json& o) { o["deviceProof"] = 1; })}}, E::invalidResponse, 4},
        {"proof expiry 35000 ms ahead", {{3, credential(expiry(35'000))}}, std::nullopt, 4},
        {"proof expiry 35001 ms ahead", {{3, credential(expiry(35'001))}}, E::invalidResponse, 4},
        {"proof expiry now", {{3, credential(expiry(0))}}, E::invalidResponse, 4},
    };
    for (const auto& c : cases) {
        plane = std::make_shared<FakeControlPlane>(clock);
        for (const auto& [step, change] : c.changes) plane->changes[step] = change;
        auto result = proof();
        if (c.expected) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().is(*c.expected)) << c.name << ": " << result.error().describe();
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error().describe();
        }
        EXPECT_EQ(plane->requests.size(), c.requests) << c.name;
    }
}

TEST_F(CredentialClientTest, AnswersThatAreNotAnObject) {
    struct Case {
        const char* body;
        std::optional<E> expected;  // none: the parser's error
    };
    const Case cases[] = {
        {"[]", E::invalidResponse},
        {R"({"challenge":{},"challenge":{}})", E::invalidResponse},
        {"not json", std::nullopt},
        {"42", std::nullopt},
        {"\"text\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        plane = std::make_shared<FakeControlPlane>(clock);
        plane->changes[0] = std::string(c.body);
        auto result = proof();
        ASSERT_FALSE(result) << c.body;
        if (c.expected) {
            EXPECT_TRUE(result.error().is(*c.expected)) << c.body;
        } else {
            EXPECT_EQ(result.error().origin, Origin::parser) << c.body;
        }
        EXPECT_EQ(plane->requests.size(), 1u);
    }
}

TEST_F(CredentialClientTest, TransportOutcomesBecomeTheirErrorsAndStopTheExchange) {
    using Kind = account::HttpFailure::Kind;
    using Fake = vantorel::testing::FakeHttpClient;
    account::HttpResponse okWithError{200, "{}", account::HttpFailure{Kind::transport, 2, "closed"}};
    struct Case {
        const char* name;
        account::HttpResult answer;
        DeviceCredentialFailure expected;
    };
    const Case cases[] = {
        {"status 503", Fake::json(503, "{}"), DeviceCredentialFailure::of(E::unavailable)},
        {"redirection", Fake::json(302, ""), DeviceCredentialFailure::of(E::unavailable)},
        {"status 201", Fake::json(201, "{}"), DeviceCredentialFailure::of(E::unavailable)},
        {"no status", account::HttpResponse{std::nullopt, "{}", std::nullopt}, DeviceCredentialFailure::of(E::unavailable)},
        {"too large", Fake::failure(Kind::tooLarge), DeviceCredentialFailure::of(E::invalidResponse)},
        {"connection refused", Fake::failure(Kind::transport, 99, "connection refused"),
         DeviceCredentialFailure::from(Origin::transport, 99, "connection refused")},
        {"timed out", Fake::failure(Kind::timedOut, 4, "The request timed out."),
         DeviceCredentialFailure::from(Origin::transport, 4, "timed out")},
        {"cut off after the status", okWithError, DeviceCredentialFailure::from(Origin::transport, 2, "closed")},
        {"cancelled", Fake::failure(Kind::cancelled, 5), DeviceCredentialFailure::from(Origin::cancelled, 0, {})},
        {"address refused", Fake::failure(Kind::refused), DeviceCredentialFailure::of(E::invalidIdentity)},
    };
    for (const auto& c : cases) {
        for (int step : {0, 1, 3}) {
            plane = std::make_shared<FakeControlPlane>(clock);
            plane->transportAnswers.emplace(step, c.answer);
            auto result = proof();
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().origin, c.expected.origin) << c.name;
            EXPECT_EQ(result.error().error, c.expected.error) << c.name;
            EXPECT_EQ(result.error().code, c.expected.code) << c.name;
            EXPECT_EQ(result.error().detail, c.expected.detail) << c.name;
            EXPECT_EQ(plane->requests.size(), size_t(step + 1)) << c.name;
        }
    }
}

TEST_F(CredentialClientTest, EveryPostIsKeptApartAndBounded) {
    ASSERT_TRUE(proof());
    ASSERT_EQ(plane->http->exchanges.size(), 4u);
    for (const auto& exchange : plane->http->exchanges) {
        const auto& request = exchange->request;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
        EXPECT_EQ(request.headers.size(), 2u);
        EXPECT_EQ(request.profile.timeLimit, std::chrono::seconds(10));
        EXPECT_EQ(request.profile.timeLimitKind, account::HttpProfile::TimeLimit::sinceStart);
        EXPECT_EQ(request.profile.maxResponseBytes, std::optional<size_t>(4096));
        EXPECT_FALSE(request.profile.followRedirects);
        EXPECT_EQ(request.profile.onlyStatus, std::optional<int>(200));
    }
    // The bodies, byte for byte: members in ascending order of their names.
    const auto& first = *plane->http->exchanges[0]->request.body;
    EXPECT_EQ(first, R"({"deviceId":"AB-12","publicKey":")" + core::base64UrlEncode(key->publicKey()) +
                         R"(","purpose":"enroll"})");
    EXPECT_TRUE(plane->http->exchanges[1]->request.body->starts_with(R"({"deviceId":"AB-12","nonce":")"));
}

TEST_F(CredentialClientTest, OwnerAndTokenAreCheckedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string owner;
        std::string token;
        bool accepted;
    };
    const Case cases[] = {
        {"token of 16384 bytes", kOwner, std::string(16384, 't'), true},
        {"token of 16385 bytes", kOwner, std::string(16385, 't'), false},
        {"empty token", kOwner, "", false},
        {"empty owner", "", kToken, false},
        {"token with a line break", kOwner, "abc\r\nX-Other: 1", false},
    };
    for (const auto& c : cases) {
        plane = std::make_shared<FakeControlPlane>(clock);
        auto result = proof(nullptr, c.token, c.owner);
        EXPECT_EQ(bool(result), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_TRUE(result.error().is(E::invalidIdentity)) << c.name;
            EXPECT_TRUE(plane->requests.empty()) << c.name;
        }
    }
}

TEST_F(CredentialClientTest, CancellationEndsTheExchangeAtTheNextCheck) {
    auto before = std::make_shared<core::Cancellation>();
    before->cancel();
    auto result = proof(before);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().origin, Origin::cancelled);
    EXPECT_TRUE(plane->requests.empty());

    // Cancelled while the second answer was on its way: that answer is not used.
    auto during = std::make_shared<core::Cancellation>();
    plane = std::make_shared<FakeControlPlane>(clock);
    plane->onRequest = [](int step, core::Cancellation* c) {
        if (step == 1) c->cancel();
    };
    result = proof(during);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().origin, Origin::cancelled);
    EXPECT_EQ(plane->requests.size(), 2u);
}

}  // namespace
