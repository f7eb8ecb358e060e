// The device credential exchange against the local control plane running as its own process.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include "account/device_credential_protocol.h"
#include "account/device_credential_transport.h"
#include "account/native_device_credential_client.h"
#include "account/native_device_signing_key.h"
#include "await_task.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/scheduler.h"
#include "platform/fake/fake_secret_store.h"
#include "support/devplane_suite.h"

using namespace vantorel;
using namespace vantorel::account;
using E = NativeDeviceCredentialError;
using Origin = DeviceCredentialFailure::Origin;

namespace {

constexpr const char* kOwner = "owner-integration";

// A bearer token shaped like the identity service's: the owner in "sub", the project in "aud".
std::string tokenFor(const std::string& owner, const std::string& project) {
    const std::string header = core::base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
    const QJsonObject payload{{"sub", QString::fromStdString(owner)}, {"aud", QString::fromStdString(project)}};
    return header + "." +
           core::base64UrlEncode(QJsonDocument(payload).toJson(QJsonDocument::Compact).toStdString()) + ".sig";
}

NativeDeviceSigningKey newKey(const std::string& project, const std::string& device) {
    NativeDeviceKeychainStore store(NativeDeviceKeychainStore::kSigningService,
                                    std::make_shared<platform::FakeSecretStore>());
    auto key = NativeDeviceSigningKey::open(project, device, store);
    EXPECT_TRUE(key);
    return std::move(key.value());
}

// The cloud project of the tokens devplane accepts.
constexpr char kProject[] = "demo-devices";

class DeviceCredentialsDevplane : public vantorel::testing::DevplaneSuite<kProject> {
protected:
    void SetUp() override {
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        for (const char* name : {"deviceCredentials.challenge", "deviceCredentials.finish", "deviceCredentials.purpose"})
            ASSERT_TRUE(devplane->setFault(name, ""));
        device = "DEV-" + std::to_string(++counter);
        outputStart = devplane->output().size();
    }

    // What devplane printed since the test began.
    QString newOutput() { return devplane->output().mid(outputStart); }

    DeviceCredentialResult<std::string> runProof(const NativeDeviceSigningKey& key, const std::string& url) {
        auto client = NativeDeviceCredentialClient::create(url, project, true, http, clock);
        if (!client) return core::unexpected(client.error());
        auto result = tasks::awaitTask(client->proof(kOwner, device, tokenFor(kOwner, project), key));
        if (!result) return core::unexpected(DeviceCredentialFailure::from(Origin::transport, -1, "never finished"));
        return std::move(*result);
    }
    DeviceCredentialResult<std::string> runProof(const NativeDeviceSigningKey& key) {
        return runProof(key, devplane->controlURL().toStdString());
    }

    static inline int counter = 0;
    const std::string project = kProject;
    std::string device;
    qsizetype outputStart = 0;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    // The local environment: plain http to the loopback devplane.
    std::shared_ptr<HttpClient> http = std::make_shared<QtHttpClient>(scheduler, true);
};

TEST_F(DeviceCredentialsDevplane, FourPostsInOrderGiveA43CharacterProof) {
    const auto key = newKey(project, device);
    auto proof = runProof(key);
    ASSERT_TRUE(proof) << proof.error().describe();
    EXPECT_TRUE(device_credentials::isBase64Url43(proof.value())) << proof.value();

    const QString finalLine = QStringLiteral("finish connect for device %1").arg(QString::fromStdString(device));
    ASSERT_TRUE(devplane->waitForOutput(finalLine));
    devplane->waitForOutput(QStringLiteral("X-never-printed"), 200);  // let the last request line arrive
    const QString out = newOutput();
    EXPECT_EQ(out.count(QStringLiteral("control Post /native/device-credentials/")), 4) << out.toStdString();
    const QString expected[] = {
        QStringLiteral("challenge enroll for device %1 generation 1").arg(QString::fromStdString(device)),
        QStringLiteral("control Post /native/device-credentials/challenge -> 200"),
        QStringLiteral("finish enroll for device %1 generation 1").arg(QString::fromStdString(device)),
        QStringLiteral("control Post /native/device-credentials/finish -> 200"),
        QStringLiteral("challenge connect for device %1 generation 1").arg(QString::fromStdString(device)),
        QStringLiteral("control Post /native/device-credentials/challenge -> 200"),
        finalLine,
        QStringLiteral("control Post /native/device-credentials/finish -> 200"),
    };
    qsizetype at = 0;
    for (const auto& line : expected) {
        const qsizetype found = out.indexOf(line, at);
        ASSERT_GE(found, 0) << "missing in order: " << line.toStdString() << "\n" << out.toStdString();
        at = found + line.size();
    }
    // Neither the token nor the proof is printed by the control plane.
    EXPECT_FALSE(out.contains(QString::fromStdString(proof.value())));
    EXPECT_FALSE(out.contains(QString::fromStdString(tokenFor(kOwner, project))));
}

TEST_F(DeviceCredentialsDevplane, EachFaultGivesItsError) {
    struct Case {
        const char* operation;
        const char* fault;
        const char* purpose;
        std::optional<E> expected;  // none with parser false: accepted
        bool parser = false;
    };
    const Case cases[] = {
        {"challenge", "redirect", "", E::unavailable},
        {"finish", "redirect", "connect", E::unavailable},
        {"finish", "status201", "", E::unavailable},
        {"challenge", "status201", "connect", E::unavailable},
        {"challenge", "oversize", "", E::invalidResponse},
        {"finish", "oversize", "connect", E::invalidResponse},
        {"challenge", "exact4096", "", std::nullopt},
        {"finish", "exact4096", "", std::nullopt},
        {"challenge", "expired", "", E::invalidResponse},
        {"challenge", "expired", "connect", E::invalidResponse},
        {"finish", "expired", "connect", E::invalidResponse},
        {"challenge", "generationRange", "", E::invalidResponse},
        {"finish", "generationRange", "enroll", E::invalidResponse},
        {"challenge", "extraKey", "", E::invalidResponse},
        {"finish", "extraKey", "enroll", E::invalidResponse},
        {"finish", "extraKey", "connect", E::invalidResponse},
        {"challenge", "generationChanged", "connect", E::invalidResponse},
        {"finish", "generationChanged", "", E::invalidResponse},
        {"challenge", "array", "", E::invalidResponse},
        {"challenge", "notJson", "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.operation) + "=" + c.fault + " (" + c.purpose + ")";
        SetUp();
        ASSERT_TRUE(devplane->setFault(QStringLiteral("deviceCredentials.%1").arg(c.operation), c.fault));
        ASSERT_TRUE(devplane->setFault("deviceCredentials.purpose", c.purpose));
        const auto key = newKey(project, device);
        auto proof = runProof(key);
        if (c.parser) {
            ASSERT_FALSE(proof) << name;
            EXPECT_EQ(proof.error().origin, Origin::parser) << name;
        } else if (c.expected) {
            ASSERT_FALSE(proof) << name;
            EXPECT_TRUE(proof.error().is(*c.expected)) << name << ": " << proof.error().describe();
        } else {
            EXPECT_TRUE(proof) << name << ": " << proof.error().describe();
        }
    }
    // A redirection is never followed.
    devplane->waitForOutput(QStringLiteral("X-never-printed"), 200);
    EXPECT_FALSE(devplane->output().contains("redirect target contacted"));
}

TEST_F(DeviceCredentialsDevplane, PlainHttpOnlyToLoopbackAndOnlyInTheLocalEnvironment) {
    const auto key = newKey(project, device);
    auto remote = runProof(key, "http://control.example:3002");
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().is(E::invalidIdentity));

    auto configuration = [&](const char* appEnv) {
        return config::Config::fromMap({{config::Config::kControlPlaneURL, devplane->controlURL().toStdString()},
                                        {config::Config::kFirebaseProjectId, project},
                                        {config::Config::kAppEnv, appEnv}});
    };
    {
        auto client =
            NativeDeviceCredentialClient::fromConfiguration(configuration("production"), http, clock);
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().is(E::invalidIdentity));
    }
    auto client = NativeDeviceCredentialClient::fromConfiguration(configuration("local"), http, clock);
    ASSERT_TRUE(client);
    auto proof = tasks::awaitTask(client->proof(kOwner, device, tokenFor(kOwner, project), key));
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proof->has_value());
}

TEST_F(DeviceCredentialsDevplane, ANewKeyForTheDeviceRaisesTheGeneration) {
    const auto first = newKey(project, device);
    ASSERT_TRUE(runProof(first));
    const auto second = newKey(project, device);
    ASSERT_NE(first.credentialId(), second.credentialId());
    ASSERT_TRUE(runProof(second));
    EXPECT_TRUE(devplane->waitForOutput(
        QStringLiteral("finish connect for device %1 generation 2").arg(QString::fromStdString(device))));
}

// Posts one JSON body to devplane's control port; the status and the answer.
std::pair<int, QJsonObject> rawPost(const QString& url, const std::string& token, const QJsonObject& body) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
    QNetworkReply* reply = manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return {status, answer};
}

TEST_F(DeviceCredentialsDevplane, TheVerifierRefusesWrongSignaturesReusedNoncesAndUnenrolledKeys) {
    const auto key = newKey(project, device);
    const auto impostor = newKey(project, device + "-x");
    const std::string token = tokenFor(kOwner, project);
    const QString base = devplane->controlURL() + "/native/device-credentials/";
    const QString publicKey = QString::fromStdString(core::base64UrlEncode(key.publicKey()));
    const QString deviceId = QString::fromStdString(device);

    auto [connectStatus, connectAnswer] =
        rawPost(base + "challenge", token, {{"deviceId", deviceId}, {"purpose", "connect"}, {"publicKey", publicKey}});
    EXPECT_EQ(connectStatus, 409);

    auto [status, answer] =
        rawPost(base + "challenge", token, {{"deviceId", deviceId}, {"purpose", "enroll"}, {"publicKey", publicKey}});
    ASSERT_EQ(status, 200);
    const QString nonce = answer["challenge"].toObject()["nonce"].toString();
    const auto forged = impostor.sign(nonce.toStdString());
    ASSERT_TRUE(forged);
    auto [forgedStatus, forgedAnswer] = rawPost(
        base + "finish", token,
        {{"deviceId", deviceId}, {"nonce", nonce}, {"signature", QString::fromStdString(forged.value())}});
    EXPECT_EQ(forgedStatus, 403);
    // The nonce was spent by the failed attempt: the right signature no longer helps.
    const auto genuine = key.sign(nonce.toStdString());
    auto [replayStatus, replayAnswer] = rawPost(
        base + "finish", token,
        {{"deviceId", deviceId}, {"nonce", nonce}, {"signature", QString::fromStdString(genuine.value())}});
    EXPECT_EQ(replayStatus, 403);

    auto [otherProject, unused] = rawPost(base + "challenge", tokenFor(kOwner, project + "-other"),
                                          {{"deviceId", deviceId}, {"purpose", "enroll"}, {"publicKey", publicKey}});
    EXPECT_EQ(otherProject, 401);
}

TEST(DeviceCredentialTransport, GivesUpAfterTenSecondsWithoutAnAnswer) {
    core::ManualClock clock;
    core::ManualScheduler scheduler(clock);
    const DeviceCredentialTransport transport(std::make_shared<QtHttpClient>(scheduler, true));
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QTcpSocket* connection = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        connection = server.nextPendingConnection();
        QObject::connect(connection, &QTcpSocket::readyRead, [&] { received += connection->readAll(); });
    });

    const QUrl url(QStringLiteral("http://127.0.0.1:%1/native/device-credentials/challenge").arg(server.serverPort()));
    std::optional<DeviceCredentialResult<std::string>> result;
    auto runner = vantorel::testing::keepResult(transport.post(url, "tok.en.x", R"({"a":1})", nullptr), &result);
    for (int i = 0; i < 500 && !received.contains(R"({"a":1})"); ++i)
        tasks::spinEvents();
    ASSERT_TRUE(received.contains(R"({"a":1})"));
    EXPECT_TRUE(received.startsWith("POST /native/device-credentials/challenge "));
    EXPECT_TRUE(received.contains("Authorization: Bearer tok.en.x\r\n"));
    EXPECT_TRUE(received.contains("Content-Type: application/json\r\n"));
    EXPECT_FALSE(received.contains("Cookie"));

    scheduler.advance(std::chrono::milliseconds(9'999));
    for (int i = 0; i < 5; ++i) tasks::spinEvents();
    EXPECT_FALSE(result);
    scheduler.advance(std::chrono::milliseconds(1));
    for (int i = 0; i < 200 && !result; ++i) {
        tasks::spinEvents();
        scheduler.runPending();
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().origin, Origin::transport);
    EXPECT_EQ(result->error().code, int(QNetworkReply::TimeoutError));
}

}  // namespace
