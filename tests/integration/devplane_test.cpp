// The local control plane as a real process on loopback.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>

#include "support/devplane_process.h"

using vantorel::testing::DevplaneProcess;

namespace {

int getStatus(const QString& url) {
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

TEST(Devplane, ListensOnLoopbackAcceptsAndLogsThenStopsCleanly) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    EXPECT_EQ(getStatus(devplane.webURL() + "/__devplane/health"), 200);
    EXPECT_EQ(getStatus(devplane.controlURL() + "/__devplane/health"), 200);
    EXPECT_EQ(getStatus(devplane.controlURL() + "/no/such/endpoint"), 404);

    QWebSocket socket;
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.open(QUrl(devplane.signalingURL()));
    loop.exec();
    ASSERT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    socket.sendTextMessage(R"({"type":"PING"})");
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] signalling connected from 127.0.0.1"));
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] signalling received 15 bytes"));
    EXPECT_TRUE(devplane.setFault("demo", "on"));
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] fault demo=on"));
    socket.close();

    EXPECT_EQ(devplane.stop(), 0);
    EXPECT_TRUE(devplane.output().contains("[Devplane] stopped"));
}

TEST(Devplane, SignallingRefusesOtherPaths) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok());
    QWebSocket socket;
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/other").arg(devplane.signalingPort())));
    loop.exec();
    EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(devplane.output().contains("signalling connected"));
}

}  // namespace
