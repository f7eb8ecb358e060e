// The clipboard requests from devplane's signalling server: a real clipboard service on the real
// database, its watcher on the event loop, and an in-memory clipboard another application copies
// to. "GET_CLIPBOARD" is answered with "CLIPBOARD_SNAPSHOT", the history with its items; the
// thumbnail folder is private, and no log line holds what was copied.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "clipboard/clipboard_service.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "platform/fake/fake_pasteboard.h"
#include "storage/local_database.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

constexpr char kClipboardProject[] = "demo-coordinator-clipboard";

class CoordinatorClipboardDevplane : public DevplaneSuite<kClipboardProject> {};

// The agent's message of that type answering the request, once devplane has it.
std::optional<QJsonObject> clipboardMessage(DevplaneProcess& devplane, const char* type, const std::string& requestId) {
    const auto answer = devplane.signalingReceived();
    for (const auto& m : QJsonDocument::fromJson(answer.body).object()["messages"].toArray()) {
        const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
        if (message["type"] == QLatin1String(type) && message["requestId"] == QString::fromStdString(requestId))
            return message["payload"].toObject();
    }
    return std::nullopt;
}

std::string modeOf(const std::filesystem::path& path) {
    QProcess stat;
    stat.start(QStringLiteral("/usr/bin/stat"), {QStringLiteral("-c"), QStringLiteral("%a"),
                                                 QString::fromStdString(path.native())});
    stat.waitForFinished(5000);
    return stat.readAllStandardOutput().trimmed().toStdString();
}

std::string smallPng() {
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST_F(CoordinatorClipboardDevplane, SnapshotAndHistoryReachTheControlPlaneWithoutLoggingContent) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kClipboardProject, clock, scheduler);
    const auto database = storage::LocalDatabase::open(rig.folder.path() / "data", clock);
    const auto pasteboard = std::make_shared<platform::FakePasteboard>();
    const auto thumbs = rig.folder.path() / "cache" / "com.glenmarsh.vantorel" / "clipboard-thumbs";
    auto clipboard = clipboard::ClipboardService::create({scheduler, *database, pasteboard, {}, thumbs});

    state::AgentState state({rig.config, "COORD-CLIP-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->setClipboardService(clipboard);
    coordinator->start();
    ASSERT_TRUE(clipboard->isWatching());

    // Another application copies an image, then a text; the watcher records both.
    const std::string copiedText = "quarterly numbers draft seven";
    pasteboard->set(platform::PasteboardContent{{{"image/png", smallPng()}}});
    ASSERT_TRUE(waitUntil([&] { return database->getClipboardHistory(10).size() == 1; }, 5000));
    pasteboard->setText(copiedText);
    ASSERT_TRUE(waitUntil([&] { return database->getClipboardHistory(10).size() == 2; }, 5000));

    coordinator->signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();
    const auto& session = *state.sessionId();

    EXPECT_EQ(rig.inject(*devplane, session, "GET_CLIPBOARD", "clip-1", R"({"includeText":true})"), 204);
    std::optional<QJsonObject> snapshot;
    ASSERT_TRUE(waitUntil([&] { return (snapshot = clipboardMessage(*devplane, "CLIPBOARD_SNAPSHOT", "clip-1")).has_value(); }))
        << devplane->output().toStdString();
    EXPECT_EQ((*snapshot)["contentType"], "text");
    EXPECT_EQ((*snapshot)["text"].toString().toStdString(), copiedText);
    EXPECT_EQ((*snapshot)["isSensitive"], false);

    EXPECT_EQ(rig.inject(*devplane, session, "GET_CLIPBOARD_HISTORY", "hist-1", "{}"), 204);
    std::optional<QJsonObject> history;
    ASSERT_TRUE(waitUntil([&] {
        return (history = clipboardMessage(*devplane, "CLIPBOARD_HISTORY_RESULT", "hist-1")).has_value();
    })) << devplane->output().toStdString();
    EXPECT_EQ((*history)["total"], 2);
    const auto items = (*history)["items"].toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1].toObject()["contentType"], "image");
    EXPECT_TRUE(items[1].toObject()["thumbnailDataUrl"].toString().startsWith("data:image/png;base64,"));

    // The thumbnail folder and its files are the owner's alone.
    ASSERT_TRUE(std::filesystem::is_directory(thumbs));
    EXPECT_EQ(modeOf(thumbs), "700");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(thumbs)) {
        EXPECT_EQ(modeOf(entry.path()), "600") << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 1);

    coordinator->shutdown();
    EXPECT_TRUE(logs.contains("[Coordinator] CLIPBOARD_SNAPSHOT sent — type: text, sensitive: false"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("quarterly"), std::string::npos) << line;
}

}  // namespace
}  // namespace vantorel::testing
