// The signalling WebSocket of the local control plane, as a real process on loopback: the Origin
// check, REGISTER proved by devplane's own identity token and device proof, the test routes
// (received, inject, drop), the join delay, and the mode whose sockets never answer a ping.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtEndian>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "account/await_task.h"
#include "account/http_client.h"
#include "account/native_device_credential_client.h"
#include "account/native_device_signing_key.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "support/devplane_process.h"
#include "support/temp_home.h"

namespace vantorel::signaling_devplane {
namespace {

using testing::DevplaneOptions;
using testing::DevplaneProcess;
using testing::DevplaneSignIn;
using testing::waitUntil;
using Json = nlohmann::json;

// The cloud project of the tokens devplane issues in these tests.
constexpr const char* kProject = "demo-signaling";
constexpr int kPolicyViolation = 1008;

// A proof from devplane's device credential endpoints, fetched by the agent's own client with a
// fresh device key (enrol, then connect); empty when that failed.
QString deviceProof(const DevplaneProcess& devplane, const DevplaneSignIn& owner, const QString& deviceId) {
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    auto http = std::make_shared<account::QtHttpClient>(scheduler, true);
    auto client = account::NativeDeviceCredentialClient::create(devplane.controlURL().toStdString(), kProject, true,
                                                                http, clock);
    const auto raw = account::NativeDeviceSigningKey::generateRawRepresentation();
    if (!client || !raw) return {};
    const auto key = account::NativeDeviceSigningKey::fromRawRepresentation(raw.value());
    if (!key) return {};
    auto proof = account::tasks::awaitTask(
        client->proof(owner.uid.toStdString(), deviceId.toStdString(), owner.idToken.toStdString(), *key));
    return proof && *proof ? QString::fromStdString(proof->value()) : QString();
}

// The REGISTER the agent sends first.
Json registerEnvelope(const QString& uid, const QString& token, const QString& proof, const QString& deviceId) {
    return Json{{"type", "REGISTER"},
                {"sessionId", ""},
                {"timestamp", *core::formatIso8601Seconds(QDateTime::currentMSecsSinceEpoch())},
                {"protocolVersion", "0.1.0"},
                {"sourceRole", "agent"},
                {"payload",
                 {{"agentName", "Test Desk"},
                  {"deviceId", deviceId.toStdString()},
                  {"uid", uid.toStdString()},
                  {"token", token.toStdString()},
                  {"deviceProof", proof.toStdString()},
                  {"humanWebRTCVersion", 1},
                  {"chatActionVersion", 1},
                  {"mcpActivityVersion", 1}}}};
}

// A signalling client like the agent's: Qt's WebSocket (which answers pings by itself) from a
// given Origin, keeping what arrives.
class AgentSocket {
public:
    AgentSocket(const DevplaneProcess& devplane, const QString& origin) : socket_(origin) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString& text) { texts_.push_back(text); });
        QObject::connect(&socket_, &QWebSocket::pong, &socket_, [this] { ++pongs_; });
        QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] { closed_ = true; });
        socket_.open(QUrl(devplane.signalingURL()));
    }

    bool waitOpen() {
        return waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState || closed_; }) &&
               !closed_;
    }
    bool waitClosed(int ms = 5000) {
        return waitUntil([this] { return closed_; }, ms);
    }
    bool isOpen() const { return !closed_ && socket_.state() == QAbstractSocket::ConnectedState; }
    int closeCode() const { return int(socket_.closeCode()); }

    void send(const QString& text) { socket_.sendTextMessage(text); }
    void send(const Json& envelope) { send(QString::fromStdString(envelope.dump())); }
    // The next text that arrives within ms.
    std::optional<QString> next(int ms = 5000) {
        if (!waitUntil([this] { return !texts_.empty(); }, ms)) return std::nullopt;
        QString text = texts_.front();
        texts_.pop_front();
        return text;
    }
    bool nothingArrived() const { return texts_.empty(); }

    // Whether a ping is answered within ms.
    bool pongWithin(int ms) {
        const int before = pongs_;
        socket_.ping();
        return waitUntil([&] { return pongs_ > before; }, ms);
    }
    void close() { socket_.close(); }

private:
    QWebSocket socket_;
    std::deque<QString> texts_;
    int pongs_ = 0;
    bool closed_ = false;
};

class SignalingDevplane : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DevplaneOptions options;
        options.environment.insert(config::Config::kFirebaseProjectId, kProject);
        devplane = new DevplaneProcess(options);
        if (devplane->ok()) owner = devplane->signIn();
    }
    static void TearDownTestSuite() {
        delete devplane;
        devplane = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();
        for (const char* name : {"signaling.joinDelayMs", "signaling.register", "signaling.pongs"})
            ASSERT_TRUE(devplane->setFault(name, ""));
        ASSERT_EQ(devplane->dropSignaling().status, 204);
        mark = devplane->output().size();
    }

    // What devplane printed since the test (or the last mark) began.
    QString newOutput() { return devplane->output().mid(mark); }
    bool waitForNewOutput(const QString& text, int ms = 5000) {
        return waitUntil([&] { return newOutput().contains(text); }, ms);
    }

    static Json received() {
        const auto answer = devplane->signalingReceived();
        EXPECT_EQ(answer.status, 200);
        return Json::parse(answer.body.toStdString(), nullptr, false);
    }
    static std::string lastReceived() {
        const Json record = received();
        return record["messages"].empty() ? std::string() : record["messages"].back().get<std::string>();
    }

    QString newDevice() { return QStringLiteral("DEV-SIG-%1").arg(++devices); }

    // A REGISTER with a fresh device and its proof.
    Json validRegister(QString* deviceId = nullptr, QString* proof = nullptr) {
        const QString device = newDevice();
        const QString issued = deviceProof(*devplane, owner, device);
        EXPECT_FALSE(issued.isEmpty()) << devplane->output().toStdString();
        if (deviceId) *deviceId = device;
        if (proof) *proof = issued;
        return registerEnvelope(owner.uid, owner.idToken, issued, device);
    }

    static inline DevplaneProcess* devplane = nullptr;
    static inline DevplaneSignIn owner;
    static inline int devices = 0;
    qsizetype mark = 0;
};

TEST_F(SignalingDevplane, OnlyTheWebApplicationsOriginIsAccepted) {
    const QString web = devplane->webOrigin();
    const struct {
        const char* name;
        QString origin;
    } refused[] = {
        {"missing", QString()},
        {"another site", QStringLiteral("http://evil.example")},
        {"the signalling port", QStringLiteral("http://127.0.0.1:%1").arg(devplane->signalingPort())},
        {"localhost by name", QStringLiteral("http://localhost:%1").arg(devplane->webPort())},
        {"https", QStringLiteral("https://127.0.0.1:%1").arg(devplane->webPort())},
        {"with a path", web + "/"},
    };
    for (const char* pongs : {"", "withhold"}) {
        SCOPED_TRACE(std::string("pongs=") + pongs);
        ASSERT_TRUE(devplane->setFault("signaling.pongs", pongs));
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            AgentSocket socket(*devplane, c.origin);
            ASSERT_TRUE(socket.waitClosed());
            EXPECT_EQ(socket.closeCode(), kPolicyViolation);
            EXPECT_TRUE(waitForNewOutput("signalling refused origin " +
                                         (c.origin.isEmpty() ? QStringLiteral("(none)") : c.origin) + "\n"));
        }
        EXPECT_EQ(received()["connections"], 0);

        AgentSocket accepted(*devplane, web);
        ASSERT_TRUE(accepted.waitOpen());
        EXPECT_TRUE(waitUntil([] { return received()["connections"] == 1; }));
        EXPECT_EQ(received()["origin"], web.toStdString());
        EXPECT_TRUE(accepted.isOpen());
        accepted.close();
        ASSERT_TRUE(accepted.waitClosed());
    }
    EXPECT_EQ(newOutput().count("signalling connected from 127.0.0.1:"), 2) << newOutput().toStdString();
}

TEST_F(SignalingDevplane, ARegisterProvedByDevplanesOwnTokenAndProofCreatesASession) {
    QString deviceId, proof;
    const Json envelope = validRegister(&deviceId, &proof);
    AgentSocket socket(*devplane, devplane->webOrigin());
    ASSERT_TRUE(socket.waitOpen());
    const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
    socket.send(envelope);
    const auto answer = socket.next();
    ASSERT_TRUE(answer) << devplane->output().toStdString();
    const Json created = Json::parse(answer->toStdString(), nullptr, false);
    ASSERT_TRUE(created.is_object()) << answer->toStdString();
    EXPECT_EQ(created.size(), 6u);
    EXPECT_EQ(created["type"], "SESSION_CREATED");
    EXPECT_TRUE(core::isLowerUuid(created["sessionId"].get<std::string>())) << created["sessionId"];
    const auto timestamp = created["timestamp"].get<std::string>();
    const auto at = core::parseIso8601Seconds(timestamp);
    ASSERT_TRUE(at) << timestamp;
    EXPECT_EQ(timestamp.size(), 20u);  // whole seconds with "Z"
    EXPECT_GE(*at, sentAt / 1000 * 1000 - 1000);
    EXPECT_LE(*at, QDateTime::currentMSecsSinceEpoch() + 1000);
    EXPECT_EQ(created["protocolVersion"], "0.1.0");
    EXPECT_EQ(created["sourceRole"], "server");
    EXPECT_EQ(created["payload"], (Json{{"agentId", deviceId.toStdString()}, {"clientId", owner.uid.toStdString()}}));
    EXPECT_TRUE(socket.isOpen());

    // The session's link (what the agent shows) is the viewer page while an agent holds the session.
    const QString sessionId = QString::fromStdString(created["sessionId"].get<std::string>());
    const auto page = testing::httpRequest("GET", devplane->webURL() + "/" + sessionId);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<script src=\"/viewer.js\"></script>")) << page.body.toStdString();
    EXPECT_TRUE(page.body.contains(
        QStringLiteral("ws://127.0.0.1:%1/viewer-ws").arg(devplane->signalingPort()).toUtf8()));
    // Another session's link is an old one: its page says where the agent's new link is.
    const auto old = testing::httpRequest("GET", devplane->webURL() + "/" + QString::fromStdString(core::uuidLower()));
    EXPECT_EQ(old.status, 404);
    EXPECT_TRUE(old.body.contains("this link is an old one. The agent now has a new link.")) << old.body.toStdString();
    EXPECT_TRUE(old.body.contains("<code>[run] Connected. Viewer: &hellip;</code>")) << old.body.toStdString();
    // The root is a page of its own, saying what devplane is and where the viewer is.
    const auto root = testing::httpRequest("GET", devplane->webURL() + "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_TRUE(root.body.contains("This is devplane, the local control plane")) << root.body.toStdString();
    EXPECT_TRUE(root.body.contains("<code>http://127.0.0.1:3000/&lt;session id&gt;</code>")) << root.body.toStdString();

    // A second socket gets a session of its own.
    AgentSocket other(*devplane, devplane->webOrigin());
    ASSERT_TRUE(other.waitOpen());
    other.send(validRegister());
    const auto second = other.next();
    ASSERT_TRUE(second);
    EXPECT_NE(Json::parse(second->toStdString())["sessionId"], created["sessionId"]);

    // The REGISTER is recorded as sent; the token and proof never reach the log.
    const Json record = received();
    EXPECT_NE(std::find(record["messages"].begin(), record["messages"].end(), envelope.dump()),
              record["messages"].end());
    EXPECT_EQ(record["connections"], 2);
    EXPECT_TRUE(waitForNewOutput("signalling session created for device " + deviceId));
    EXPECT_FALSE(devplane->output().contains(owner.idToken));
    EXPECT_FALSE(devplane->output().contains(proof));

    // With no agent left, the session's own link is an old one too, and no agent has a new one yet.
    socket.close();
    other.close();
    ASSERT_TRUE(socket.waitClosed() && other.waitClosed());
    EXPECT_TRUE(waitUntil([&] {
        return testing::httpRequest("GET", devplane->webURL() + "/" + sessionId)
            .body.contains("no agent is connected to devplane: this link is an old one. Once the agent connects it has "
                           "a new link.");
    }));
}

// With a state file, what one devplane run issued still counts in the next: the owner's identity
// token registers a device and the refresh token refreshes; the file is the owner's alone. A run
// without the file knows neither.
TEST(SignalingDevplaneState, AStateFileKeepsAccountsAndTokensAcrossRuns) {
    testing::TempDir folder;
    const auto statePath = folder.path() / "run" / "devplane-state.json";
    DevplaneOptions options;
    options.environment.insert(config::Config::kFirebaseProjectId, kProject);
    options.arguments = {QStringLiteral("--state-file"), QString::fromStdString(statePath.string())};
    DevplaneSignIn owner;
    {
        DevplaneProcess first(options);
        ASSERT_TRUE(first.ok()) << first.output().toStdString();
        owner = first.signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << first.output().toStdString();
        ASSERT_EQ(first.stop(), 0);
    }
    EXPECT_EQ(std::filesystem::status(statePath).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(statePath.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    const auto refresh = [&](const DevplaneProcess& devplane) {
        return testing::httpRequest("POST", devplane.controlURL() + "/v1/token",
                                    "grant_type=refresh_token&refresh_token=" + owner.refreshToken.toUtf8());
    };
    DevplaneProcess second(options);
    ASSERT_TRUE(second.ok()) << second.output().toStdString();
    const QString device = QStringLiteral("DEV-KEPT-1");
    const QString proof = deviceProof(second, owner, device);
    ASSERT_FALSE(proof.isEmpty()) << second.output().toStdString();
    AgentSocket socket(second, second.webOrigin());
    ASSERT_TRUE(socket.waitOpen());
    socket.send(registerEnvelope(owner.uid, owner.idToken, proof, device));
    const auto answer = socket.next();
    ASSERT_TRUE(answer) << second.output().toStdString();
    EXPECT_EQ(Json::parse(answer->toStdString(), nullptr, false).value("type", ""), "SESSION_CREATED");
    const auto refreshed = refresh(second);
    EXPECT_EQ(refreshed.status, 200) << refreshed.body.toStdString();
    EXPECT_FALSE(second.output().contains(owner.refreshToken));

    DevplaneOptions forgetful;
    forgetful.environment = options.environment;
    DevplaneProcess fresh(forgetful);
    ASSERT_TRUE(fresh.ok());
    const auto refused = refresh(fresh);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.contains("INVALID_REFRESH_TOKEN")) << refused.body.toStdString();
}

TEST_F(SignalingDevplane, RegistersThatProveNothingAreRefused) {
    const QString uid = owner.uid;
    const QString token = owner.idToken;
    // A proof spent by a registration that succeeded.
    QString spentDevice, spentProof;
    {
        AgentSocket first(*devplane, devplane->webOrigin());
        ASSERT_TRUE(first.waitOpen());
        first.send(validRegister(&spentDevice, &spentProof));
        ASSERT_TRUE(first.next());
    }
    const QString otherDeviceProof = deviceProof(*devplane, owner, newDevice());

    struct Case {
        const char* name;
        std::function<void(Json& envelope)> change;
        const char* kind;
        std::function<std::string(std::string text)> rewrite = {};  // of the envelope's text
    };
    const auto payloadMember = [](const char* name, Json value) {
        return [name, value](Json& e) { e["payload"][name] = value; };
    };
    const Case cases[] = {
        {"a token for another project",
         payloadMember("token", testing::unsignedIdentityToken(uid, "another-project").toStdString()), "audience"},
        {"a token devplane never issued",
         payloadMember("token", testing::unsignedIdentityToken(uid, kProject).toStdString()), "token"},
        {"no token at all", payloadMember("token", "not-a-token"), "token"},
        {"another owner's uid", payloadMember("uid", "someone-else"), "uid"},
        {"a proof issued for another device", payloadMember("deviceProof", otherDeviceProof.toStdString()), "proof"},
        {"a proof used before",
         [&](Json& e) {
             e["payload"]["deviceId"] = spentDevice.toStdString();
             e["payload"]["deviceProof"] = spentProof.toStdString();
         },
         "proof"},
        {"a made-up proof", payloadMember("deviceProof", std::string(43, 'A')), "proof"},
        {"no proof", [](Json& e) { e["payload"].erase("deviceProof"); }, "payload"},
        {"a version as text", payloadMember("humanWebRTCVersion", "1"), "payload"},
        {"no agent name", [](Json& e) { e["payload"].erase("agentName"); }, "payload"},
        {"another message first", [](Json& e) { e["type"] = "HEARTBEAT"; }, "type"},
        {"the server's role", [](Json& e) { e["sourceRole"] = "server"; }, "envelope"},
        {"another protocol version", [](Json& e) { e["protocolVersion"] = "0.2.0"; }, "envelope"},
        {"an unreadable timestamp", [](Json& e) { e["timestamp"] = "yesterday"; }, "envelope"},
        {"no payload object", [](Json& e) { e["payload"] = Json::array(); }, "envelope"},
        {"not JSON", nullptr, "unreadable", [](std::string) { return std::string("REGISTER please"); }},
        {"the token named twice", nullptr, "unreadable",
         [&](std::string text) {  // the real token first, another after it
             const std::string member = "\"token\":" + Json(token.toStdString()).dump();
             return text.insert(text.find(member) + member.size(), R"(,"token":"x.y.z")");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark = devplane->output().size();
        Json envelope = validRegister();
        if (c.change) c.change(envelope);
        const std::string text = c.rewrite ? c.rewrite(envelope.dump()) : envelope.dump();
        AgentSocket socket(*devplane, devplane->webOrigin());
        ASSERT_TRUE(socket.waitOpen());
        socket.send(QString::fromStdString(text));
        ASSERT_TRUE(socket.waitClosed());
        EXPECT_EQ(socket.closeCode(), kPolicyViolation);
        EXPECT_TRUE(socket.nothingArrived());
        EXPECT_TRUE(waitForNewOutput(QStringLiteral("signalling register refused: %1\n").arg(c.kind)))
            << newOutput().toStdString();
        EXPECT_FALSE(newOutput().contains("session created"));
    }
    EXPECT_EQ(received()["connections"], 0);
    EXPECT_FALSE(devplane->output().contains(token));
    EXPECT_FALSE(devplane->output().contains(otherDeviceProof));
}

TEST_F(SignalingDevplane, RecordsEveryMessageInjectsIntoEveryAcceptedSocketAndDropsThemAll) {
    EXPECT_EQ(devplane->injectSignaling(R"({"type":"NOBODY"})").status, 409);

    AgentSocket agent(*devplane, devplane->webOrigin());
    AgentSocket viewer(*devplane, devplane->webOrigin());
    ASSERT_TRUE(agent.waitOpen());
    ASSERT_TRUE(viewer.waitOpen());
    viewer.send(validRegister());
    ASSERT_TRUE(viewer.next());
    const Json envelope = validRegister();
    agent.send(envelope);
    ASSERT_TRUE(agent.next());
    agent.send(QStringLiteral("one \u00e9"));
    ASSERT_TRUE(waitUntil([] { return lastReceived() == "one \u00e9"; }));
    viewer.send(QStringLiteral("two \"quoted\"\n"));
    ASSERT_TRUE(waitUntil([] { return lastReceived() == "two \"quoted\"\n"; }));
    Json record = received();
    const auto& messages = record["messages"];
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<Json>(messages.end() - 3, messages.end()),
              (std::vector<Json>{envelope.dump(), "one \u00e9", "two \"quoted\"\n"}));
    EXPECT_EQ(record["origin"], devplane->webOrigin().toStdString());
    EXPECT_EQ(record["connections"], 2);

    // The body goes out verbatim, to both sockets; a refused socket is not among them.
    AgentSocket stranger(*devplane, QStringLiteral("http://evil.example"));
    ASSERT_TRUE(stranger.waitClosed());
    const QByteArray frame = R"({"type":"OFFER","payload":{"sdp":"v=0\r\n"}} )";
    EXPECT_EQ(devplane->injectSignaling(frame).status, 204);
    EXPECT_EQ(agent.next(), QString::fromUtf8(frame));
    EXPECT_EQ(viewer.next(), QString::fromUtf8(frame));
    EXPECT_EQ(devplane->injectSignaling("\xff\xfe").status, 400);

    // A burst: the body as numbered frames, at once, to both sockets.
    EXPECT_EQ(devplane->burstSignaling(R"({"n":"{n}","again":"{n}"})", 3).status, 204);
    for (const char* n : {"0", "1", "2"}) {
        const QString expected = QStringLiteral(R"({"n":"%1","again":"%1"})").arg(QLatin1String(n));
        EXPECT_EQ(agent.next(), expected);
        EXPECT_EQ(viewer.next(), expected);
    }
    for (const int count : {0, -1, 1'000'001}) EXPECT_EQ(devplane->burstSignaling("{}", count).status, 400) << count;
    EXPECT_EQ(devplane->burstSignaling("\xff\xfe", 1).status, 400);

    // The last 256 messages are kept.
    for (int i = 0; i < 260; ++i) viewer.send(QStringLiteral("m%1").arg(i));
    ASSERT_TRUE(waitUntil([] { return lastReceived() == "m259"; }));
    record = received();
    ASSERT_EQ(record["messages"].size(), 256u);
    EXPECT_EQ(record["messages"].front(), "m4");

    // Dropped (without a close frame: see the frame test); nothing is left to inject into.
    EXPECT_EQ(devplane->dropSignaling().status, 204);
    ASSERT_TRUE(agent.waitClosed());
    ASSERT_TRUE(viewer.waitClosed());
    EXPECT_EQ(received()["connections"], 0);
    EXPECT_EQ(devplane->injectSignaling(frame).status, 409);
    EXPECT_EQ(devplane->burstSignaling(frame, 1).status, 409);
}

// A web page in the owner's browser posting to the test routes reaches nothing: a cross-origin
// form post (text/plain) is refused before the route runs, and so is a request made through a
// name that is not loopback (a rebinding host). devplane's own client still gets through.
TEST_F(SignalingDevplane, TestRoutesRefuseOtherOriginsHostsAndBodiesAndNothingReachesTheAgent) {
    AgentSocket agent(*devplane, devplane->webOrigin());
    ASSERT_TRUE(agent.waitOpen());
    agent.send(validRegister());
    ASSERT_TRUE(agent.next());
    const QString inject = QStringLiteral("http://127.0.0.1:%1/__devplane/signaling/inject").arg(devplane->signalingPort());
    const QByteArray frame = R"({"type":"SESSION_CREATED","sessionId":"page-session"})";
    const struct {
        const char* name;
        QHash<QByteArray, QByteArray> headers;
        int status;
    } refused[] = {
        {"a page's form post", {{"Origin", "http://127.0.0.2:8000"}, {"Content-Type", "text/plain"}}, 403},
        {"a page with a JSON body", {{"Origin", "http://127.0.0.2:8000"}}, 403},
        {"another site", {{"Origin", "http://evil.example"}}, 403},
        {"an opaque origin", {{"Origin", "null"}}, 403},
        {"devplane's address on another port", {{"Origin", "http://127.0.0.1:9"}}, 403},
        {"no JSON", {{"Content-Type", "text/plain"}}, 415},
        {"a form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::httpRequest("POST", inject, frame, c.headers).status, c.status);
    }
    // A name that is not loopback, as a rebinding page's requests carry it, also with its path
    // spelled with escapes.
    for (const QByteArray& path :
         {QByteArray("/__devplane/signaling/inject"), QByteArray("/%5F%5Fdevplane/signaling/inject")}) {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, devplane->signalingPort());
        ASSERT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
        raw.write("POST " + path + " HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(devplane->signalingPort()) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(frame.size()) +
                  "\r\n\r\n" + frame);
        QByteArray answer;
        waitUntil([&] {
            answer += raw.readAll();
            return answer.contains("\r\n\r\n");
        });
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 403")) << answer.toStdString();
    }
    EXPECT_EQ(testing::httpRequest("GET", QStringLiteral("http://127.0.0.1:%1/__devplane/signaling/received")
                                              .arg(devplane->signalingPort()),
                                   {}, {{"Origin", "http://127.0.0.2:8000"}})
                  .status,
              403);
    EXPECT_TRUE(waitForNewOutput("signaling request refused with 403: test route asked for from another origin"));
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(agent.nothingArrived());

    // devplane's own pages and tools: its own origin, or none, with JSON.
    EXPECT_EQ(testing::httpRequest("POST", inject, frame, {{"Origin", devplane->webOrigin().toUtf8()}}).status, 204);
    EXPECT_EQ(agent.next(), QString::fromUtf8(frame));
    EXPECT_EQ(testing::httpRequest("POST", inject, frame, {{"Content-Type", "application/json; charset=utf-8"}}).status,
              204);
    EXPECT_EQ(agent.next(), QString::fromUtf8(frame));
}

TEST_F(SignalingDevplane, TheJoinDelayHoldsBackSessionCreatedAndAnIgnoredRegisterIsNeverAnswered) {
    constexpr int kDelayMs = 400;
    ASSERT_TRUE(devplane->setFault("signaling.joinDelayMs", QString::number(kDelayMs)));
    AgentSocket delayed(*devplane, devplane->webOrigin());
    ASSERT_TRUE(delayed.waitOpen());
    const Json envelope = validRegister();
    QElapsedTimer timer;
    timer.start();
    delayed.send(envelope);
    const auto answer = delayed.next(kDelayMs + 3000);
    ASSERT_TRUE(answer);
    EXPECT_GE(timer.elapsed(), kDelayMs);
    EXPECT_EQ(Json::parse(answer->toStdString())["type"], "SESSION_CREATED");

    ASSERT_TRUE(devplane->setFault("signaling.joinDelayMs", ""));
    ASSERT_TRUE(devplane->setFault("signaling.register", "ignore"));
    AgentSocket ignored(*devplane, devplane->webOrigin());
    ASSERT_TRUE(ignored.waitOpen());
    ignored.send(validRegister());
    EXPECT_TRUE(waitForNewOutput("signalling register ignored"));
    EXPECT_FALSE(ignored.next(300));
    EXPECT_TRUE(ignored.isOpen());
    EXPECT_FALSE(newOutput().contains("signalling register refused"));
}

TEST_F(SignalingDevplane, WithheldPongsLeavePingsUnansweredWhileEverythingElseWorks) {
    AgentSocket usual(*devplane, devplane->webOrigin());
    ASSERT_TRUE(usual.waitOpen());
    ASSERT_TRUE(usual.pongWithin(3000));

    ASSERT_TRUE(devplane->setFault("signaling.pongs", "withhold"));
    AgentSocket mute(*devplane, devplane->webOrigin());
    ASSERT_TRUE(mute.waitOpen());
    EXPECT_TRUE(waitForNewOutput("(pongs withheld)"));
    EXPECT_FALSE(mute.pongWithin(500));
    EXPECT_TRUE(usual.pongWithin(3000));  // the switch applies to sockets opened after it

    QString deviceId;
    mute.send(validRegister(&deviceId));
    const auto answer = mute.next();
    ASSERT_TRUE(answer);
    const Json created = Json::parse(answer->toStdString());
    EXPECT_EQ(created["sourceRole"], "server");
    EXPECT_EQ(created["payload"]["agentId"], deviceId.toStdString());
    const QString large(70'000, QLatin1Char('x'));  // a frame with a 64-bit length
    mute.send(large);
    ASSERT_TRUE(waitUntil([&] { return lastReceived() == large.toStdString(); }));
    const QString injected(65'000, QLatin1Char('y'));  // one with a 16-bit length, under the body bound
    EXPECT_EQ(devplane->injectSignaling(injected.toUtf8()).status, 204);
    EXPECT_EQ(mute.next(), injected);
    EXPECT_EQ(usual.next(), injected);
    EXPECT_FALSE(mute.pongWithin(300));

    // A close from the client is answered, and the socket goes.
    mute.close();
    ASSERT_TRUE(mute.waitClosed(3000));
    EXPECT_EQ(mute.closeCode(), int(QWebSocketProtocol::CloseCodeNormal));
    EXPECT_TRUE(waitUntil([] { return received()["connections"] == 1; }));

    ASSERT_TRUE(devplane->setFault("signaling.pongs", ""));
    AgentSocket again(*devplane, devplane->webOrigin());
    ASSERT_TRUE(again.waitOpen());
    EXPECT_TRUE(again.pongWithin(3000));
}

// A WebSocket client written by hand, to see every frame devplane sends and to send frames Qt's
// client never would.
class FrameClient {
public:
    struct Frame {
        int opcode = -1;
        QByteArray payload;
    };

    explicit FrameClient(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; }, 3000);
    }

    // Sends the opening request; the answer's head.
    QByteArray open(const QByteArray& extraHeaders, const QByteArray& key = "dGhlIHNhbXBsZSBub25jZQ==") {
        socket_.write("GET /ws?agent=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                      key + "\r\n" + extraHeaders + "\r\n");
        QByteArray head;
        waitUntil([&] {
            buffer_ += socket_.readAll();
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) return socket_.state() == QAbstractSocket::UnconnectedState;
            head = buffer_.left(end + 4);
            buffer_.remove(0, end + 4);
            return true;
        });
        return head;
    }

    // A frame as a client writes it: masked unless told otherwise.
    void send(int opcode, const QByteArray& payload, bool final = true, bool masked = true) {
        QByteArray frame;
        frame.append(char((final ? 0x80 : 0) | opcode));
        const char maskBit = masked ? char(0x80) : char(0);
        if (payload.size() < 126) {
            frame.append(char(maskBit | char(payload.size())));
        } else {
            frame.append(char(maskBit | 127));
            char length[8];
            qToBigEndian(quint64(payload.size()), length);
            frame.append(length, 8);
        }
        const QByteArray mask("\x1f\x2e\x3d\x4c", 4);
        if (masked) frame += mask;
        for (qsizetype i = 0; i < payload.size(); ++i)
            frame.append(masked ? char(payload[i] ^ mask[i % 4]) : payload[i]);
        socket_.write(frame);
    }
    // A header alone, announcing a payload of `length` bytes.
    void sendHeader(int opcode, quint64 length) {
        QByteArray frame;
        frame.append(char(0x80 | opcode));
        frame.append(char(0x80 | 127));
        char bytes[8];
        qToBigEndian(length, bytes);
        frame.append(bytes, 8);
        frame += QByteArray(4, '\0');
        socket_.write(frame);
    }

    // The frames devplane sent (unmasked, as a server must), read within ms.
    std::vector<Frame> frames(int ms) {
        QElapsedTimer timer;
        timer.start();
        waitUntil([&] { return timer.elapsed() >= ms; }, ms + 100);
        return take();
    }
    // Waits until devplane sent a frame with this opcode; all frames read meanwhile.
    std::vector<Frame> until(int opcode, int ms = 3000) {
        std::vector<Frame> seen;
        waitUntil(
            [&] {
                for (auto& f : take()) seen.push_back(std::move(f));
                return std::any_of(seen.begin(), seen.end(), [&](const Frame& f) { return f.opcode == opcode; });
            },
            ms);
        return seen;
    }
    bool closedWithin(int ms) {
        return waitUntil(
            [this] {
                buffer_ += socket_.readAll();
                return socket_.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    bool open() const { return socket_.state() == QAbstractSocket::ConnectedState; }

private:
    std::vector<Frame> take() {
        buffer_ += socket_.readAll();
        std::vector<Frame> out;
        while (buffer_.size() >= 2) {
            const auto* b = reinterpret_cast<const uchar*>(buffer_.constData());
            EXPECT_EQ(b[1] & 0x80, 0) << "a server frame must not be masked";
            quint64 length = b[1] & 0x7F;
            qsizetype at = 2;
            if (length == 126) {
                if (buffer_.size() < 4) break;
                length = qFromBigEndian<quint16>(b + 2);
                at = 4;
            } else if (length == 127) {
                if (buffer_.size() < 10) break;
                length = qFromBigEndian<quint64>(b + 2);
                at = 10;
            }
            if (quint64(buffer_.size() - at) < length) break;
            out.push_back(Frame{b[0] & 0x0F, buffer_.mid(at, qsizetype(length))});
            EXPECT_NE(b[0] & 0x80, 0) << "devplane sends whole messages";
            buffer_.remove(0, at + qsizetype(length));
        }
        return out;
    }

    QTcpSocket socket_;
    QByteArray buffer_;
};

bool hasOpcode(const std::vector<FrameClient::Frame>& frames, int opcode) {
    return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.opcode == opcode; });
}

int closeCodeIn(const std::vector<FrameClient::Frame>& frames) {
    for (const auto& f : frames)
        if (f.opcode == 0x8 && f.payload.size() >= 2)
            return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(f.payload.constData()));
    return -1;
}

TEST(SignalingRawFrames, TheHandshakeFramesAndIdleWatchOfTheModeThatWithholdsPongs) {
    constexpr int kIdleMs = 400;
    DevplaneProcess devplane(DevplaneOptions{{"--idle-timeout-ms", QString::number(kIdleMs)}, {}});
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    ASSERT_TRUE(devplane.setFault("signaling.pongs", "withhold"));
    // Frames, not registration, are what this is about: no first message is taken for a REGISTER.
    ASSERT_TRUE(devplane.setFault("signaling.register", "ignore"));
    const QByteArray origin = "Origin: " + devplane.webOrigin().toUtf8() + "\r\n";

    // The accept key of the protocol's own example; a fragmented text with a ping in between.
    FrameClient client(devplane.signalingPort());
    const QByteArray head = client.open(origin);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 101 Switching Protocols\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")) << head.toStdString();
    client.send(0x1, "hel", false);
    client.send(0x9, "are you there");
    client.send(0x0, "lo \xc3\xa9", true);
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = devplane.signalingReceived();
        const Json record = Json::parse(answer.body.toStdString(), nullptr, false);
        return record.is_object() && !record["messages"].empty() && record["messages"].back() == "hello \u00e9";
    }));

    // A client that keeps sending frames (pings among them) stays for several idle times, and
    // none of its pings is answered.
    QElapsedTimer timer;
    timer.start();
    std::vector<FrameClient::Frame> seen;
    while (timer.elapsed() < 3 * kIdleMs) {
        client.send(0x9, "ping");
        for (auto& f : client.frames(100)) seen.push_back(std::move(f));
    }
    EXPECT_TRUE(client.open());
    EXPECT_FALSE(hasOpcode(seen, 0xA));
    ASSERT_EQ(devplane.injectSignaling("hi").status, 204);
    const auto injected = client.until(0x1);
    ASSERT_TRUE(hasOpcode(injected, 0x1));
    EXPECT_EQ(injected.back().payload, "hi");

    // A message over the bound is refused on its header: 1009.
    client.sendHeader(0x2, 2'097'153);
    EXPECT_EQ(closeCodeIn(client.until(0x8)), 1009);
    EXPECT_TRUE(client.closedWithin(3000));

    // Malformed frames close with 1002; text that is not UTF-8 with 1007.
    const struct {
        const char* name;
        std::function<void(FrameClient&)> send;
        int code;
    } faults[] = {
        {"unmasked", [](FrameClient& c) { c.send(0x1, "x", true, false); }, 1002},
        {"continuation first", [](FrameClient& c) { c.send(0x0, "x"); }, 1002},
        {"fragmented ping", [](FrameClient& c) { c.send(0x9, "x", false); }, 1002},
        {"reserved opcode", [](FrameClient& c) { c.send(0x3, "x"); }, 1002},
        {"not UTF-8", [](FrameClient& c) { c.send(0x1, "\xc3\x28"); }, 1007},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        FrameClient faulty(devplane.signalingPort());
        ASSERT_TRUE(faulty.open(origin).startsWith("HTTP/1.1 101"));
        f.send(faulty);
        EXPECT_EQ(closeCodeIn(faulty.until(0x8)), f.code);
        EXPECT_TRUE(faulty.closedWithin(3000));
    }

    // A close is answered with the same code.
    FrameClient closing(devplane.signalingPort());
    ASSERT_TRUE(closing.open(origin).startsWith("HTTP/1.1 101"));
    closing.send(0x8, QByteArray("\x03\xe8", 2) + "bye");
    EXPECT_EQ(closeCodeIn(closing.until(0x8)), 1000);
    EXPECT_TRUE(closing.closedWithin(3000));

    // The Origin check holds here too; an opening without a key is refused.
    FrameClient stranger(devplane.signalingPort());
    ASSERT_TRUE(stranger.open("Origin: http://evil.example\r\n").startsWith("HTTP/1.1 101"));
    EXPECT_EQ(closeCodeIn(stranger.until(0x8)), kPolicyViolation);
    FrameClient keyless(devplane.signalingPort());
    EXPECT_TRUE(keyless.open(origin, "c2hvcnQ=").startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(keyless.closedWithin(3000));

    // A silent client is pinged, and closed after the idle time since it never answers.
    FrameClient silent(devplane.signalingPort());
    ASSERT_TRUE(silent.open(origin).startsWith("HTTP/1.1 101"));
    timer.restart();
    EXPECT_TRUE(hasOpcode(silent.until(0x9, 3000), 0x9));
    EXPECT_TRUE(silent.closedWithin(3000));
    EXPECT_GE(timer.elapsed(), kIdleMs - 50);
    EXPECT_TRUE(devplane.waitForOutput("signalling closed after 400 ms without an answer"));

    // A drop ends sockets of both kinds with no close frame.
    FrameClient raw(devplane.signalingPort());
    ASSERT_TRUE(raw.open(origin).startsWith("HTTP/1.1 101"));
    ASSERT_TRUE(devplane.setFault("signaling.pongs", ""));
    FrameClient usual(devplane.signalingPort());
    ASSERT_TRUE(usual.open(origin).startsWith("HTTP/1.1 101"));
    ASSERT_TRUE(waitUntil([&] {
        return Json::parse(devplane.signalingReceived().body.toStdString(), nullptr, false)["connections"] == 2;
    }));
    EXPECT_EQ(devplane.dropSignaling().status, 204);
    for (FrameClient* dropped : {&raw, &usual}) {
        EXPECT_TRUE(dropped->closedWithin(3000));
        EXPECT_FALSE(hasOpcode(dropped->frames(0), 0x8));
    }
}

}  // namespace
}  // namespace vantorel::signaling_devplane
