#include "support/devplane_process.h"

#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include "core/digest.h"

namespace vantorel::testing {

TestCertificate::TestCertificate() {
    QTemporaryDir made(QDir::tempPath() + "/vt-cert-XXXXXX");
    if (!made.isValid()) return;
    made.setAutoRemove(false);
    folder = made.path();
    certificate = folder + "/certificate.pem";
    key = folder + "/key.pem";
    QProcess openssl;
    openssl.setProgram("/usr/bin/openssl");
    openssl.setArguments({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"});
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start();
    ok = openssl.waitForFinished(20000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

TestCertificate::~TestCertificate() {
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
}

QStringList TestCertificate::devplaneArguments() const {
    return {"--tls-certificate", certificate, "--tls-key", key};
}

HttpAnswer httpRequest(const QString& method, const QString& url, const QByteArray& body,
                       const QHash<QByteArray, QByteArray>& headers) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) request.setRawHeader(it.key(), it.value());
    QNetworkReply* reply = manager.sendCustomRequest(request, method.toLatin1(), body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                      reply->rawHeader("Location")};
    reply->deleteLater();
    return answer;
}

QString unsignedIdentityToken(const QString& subject, const QString& audience) {
    const std::string header = core::base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
    const QJsonObject claims{{"sub", subject}, {"aud", audience}};
    const std::string payload = QJsonDocument(claims).toJson(QJsonDocument::Compact).toStdString();
    return QString::fromStdString(header + "." + core::base64UrlEncode(payload) + ".sig");
}

DevplaneProcess::DevplaneProcess(const DevplaneOptions& options) {
    const QString binaryDir = qEnvironmentVariable("VT_BINARY_DIR");
    process_.setProgram(binaryDir + "/tools/devplane/devplane");
    process_.setArguments(QStringList{"--web-port", "0", "--signaling-port", "0", "--control-port", "0"} +
                          options.arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    static const QRegularExpression ports(R"(listening web=(\d+) signaling=(\d+) control=(\d+)( control_tls=(\d+))?)");
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        auto match = ports.match(output());
        if (match.hasMatch()) {
            web_ = uint16_t(match.captured(1).toUInt());
            signaling_ = uint16_t(match.captured(2).toUInt());
            control_ = uint16_t(match.captured(3).toUInt());
            controlTls_ = uint16_t(match.captured(5).toUInt());
            ok_ = true;
            return;
        }
        if (process_.state() == QProcess::NotRunning) return;
        process_.waitForReadyRead(100);
    }
}

DevplaneProcess::~DevplaneProcess() {
    if (process_.state() != QProcess::NotRunning) {
        if (stop(3000) == -1) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
}

QString DevplaneProcess::webURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(web_); }
QString DevplaneProcess::signalingURL() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(signaling_); }
QString DevplaneProcess::controlURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(control_); }
QString DevplaneProcess::controlTlsURL() const { return QStringLiteral("https://127.0.0.1:%1").arg(controlTls_); }
QString DevplaneProcess::webOrigin() const { return webURL(); }

DevplaneSignIn DevplaneProcess::signIn(const QString& provider) {
    DevplaneSignIn result;
    const QString verifier(43, QLatin1Char('v'));
    const QString challenge = QString::fromStdString(core::sha256Base64Url(verifier.toStdString()));
    const QString state = QStringLiteral("test-state");
    // The browser's visit: the redirect back to the agent (never followed) carries the code.
    const HttpAnswer page = httpRequest("GET", webURL() + "/auth/desktop/?provider=" + provider +
                                                   "&port=9&state=" + state + "&challenge=" + challenge);
    const QString code = QUrlQuery(QUrl(QString::fromUtf8(page.location))).queryItemValue("code");
    if (page.status != 302 || code.isEmpty()) return result;
    const auto post = [](const QString& url, const QJsonObject& body) {
        const HttpAnswer answer = httpRequest("POST", url, QJsonDocument(body).toJson(QJsonDocument::Compact));
        return answer.status == 200 ? QJsonDocument::fromJson(answer.body).object() : QJsonObject();
    };
    const QJsonObject redeemed =
        post(QStringLiteral("http://127.0.0.1:%1/auth/desktop/redeem").arg(signaling_),
             {{"code", code}, {"state", state}, {"verifier", verifier}});
    const QJsonObject tokens = post(controlURL() + "/v1/accounts:signInWithCustomToken",
                                    {{"token", redeemed["customToken"].toString()}, {"returnSecureToken", true}});
    const QString idToken = tokens["idToken"].toString();
    const QJsonObject users = post(controlURL() + "/v1/accounts:lookup", {{"idToken", idToken}});
    result.uid = users["users"].toArray().at(0).toObject()["localId"].toString();
    if (result.uid.isEmpty()) return result;
    result.idToken = idToken;
    result.refreshToken = tokens["refreshToken"].toString();
    return result;
}

HttpAnswer DevplaneProcess::signalingReceived() {
    return httpRequest("GET", QStringLiteral("http://127.0.0.1:%1/__devplane/signaling/received").arg(signaling_));
}

HttpAnswer DevplaneProcess::injectSignaling(const QByteArray& frameText) {
    return httpRequest("POST", QStringLiteral("http://127.0.0.1:%1/__devplane/signaling/inject").arg(signaling_),
                       frameText);
}

HttpAnswer DevplaneProcess::burstSignaling(const QByteArray& frameText, int count) {
    return httpRequest("POST",
                       QStringLiteral("http://127.0.0.1:%1/__devplane/signaling/burst?count=%2").arg(signaling_).arg(count),
                       frameText);
}

HttpAnswer DevplaneProcess::dropSignaling() {
    return httpRequest("POST", QStringLiteral("http://127.0.0.1:%1/__devplane/signaling/drop").arg(signaling_), "{}");
}

QString DevplaneProcess::output() {
    output_ += QString::fromUtf8(process_.readAll());
    return output_;
}

bool DevplaneProcess::waitForOutput(const QString& text, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (output().contains(text)) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        process_.waitForReadyRead(20);
    }
    return output().contains(text);
}

bool DevplaneProcess::setFault(const QString& name, const QString& value) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(controlURL() + "/__devplane/faults"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QJsonObject body{{name, value}};
    QNetworkReply* reply = manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status == 204;
}

int DevplaneProcess::stop(int timeoutMs) {
    if (process_.state() == QProcess::NotRunning) return process_.exitCode();
    ::kill(pid_t(process_.processId()), SIGINT);
    if (!process_.waitForFinished(timeoutMs)) return -1;
    output();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

}  // namespace vantorel::testing
