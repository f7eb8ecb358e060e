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
#include <fstream>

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

// The agent's clipboard on the real database and an in-memory clipboard, its coordinator started
// (watching) on the event loop.
struct ClipboardAgent {
    explicit ClipboardAgent(DevplaneProcess& devplane)
        : devplane(devplane),
          rig(devplane, kClipboardProject, clock, scheduler),
          database(storage::LocalDatabase::open(rig.folder.path() / "data", clock)),
          clipboard(clipboard::ClipboardService::create({scheduler, *database, pasteboard, {}, thumbs})),
          state({rig.config, "COORD-CLIP-1", "Host", {}, &rig.defaults, {}, {}, false, {}}),
          coordinator(rig.makeCoordinator(state)) {
        coordinator->clipboard().setService(clipboard);
        coordinator->start();
    }
    ~ClipboardAgent() { shutdown(); }
    void shutdown() {
        if (std::exchange(running, false)) coordinator->shutdown();
    }

    // Signed in and connected with a session; its id, or empty.
    std::string signIn() {
        coordinator->account().signIn(account::AuthProvider::google);
        if (!rig.followSignInPage()) return {};
        const bool connected = waitUntil([&] {
            return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
        }, 15000);
        return connected ? *state.sessionId() : std::string();
    }
    // Sends the request and waits for the agent's answer of that type.
    std::optional<QJsonObject> ask(const std::string& session, const char* type, const std::string& id,
                                   const char* payload, const char* answer) {
        if (rig.inject(devplane, session, type, id, payload) != 204) return std::nullopt;
        std::optional<QJsonObject> found;
        waitUntil([&] { return (found = clipboardMessage(devplane, answer, id)).has_value(); });
        return found;
    }

    DevplaneProcess& devplane;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    DevplaneRig rig;
    std::unique_ptr<storage::LocalDatabase> database;
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::filesystem::path thumbs = rig.folder.path() / "cache" / "com.glenmarsh.vantorel" / "clipboard-thumbs";
    std::shared_ptr<clipboard::ClipboardService> clipboard;
    state::AgentState state;
    std::shared_ptr<coordinator::AgentCoordinator> coordinator;
    bool running = true;
};

TEST_F(CoordinatorClipboardDevplane, SnapshotAndHistoryReachTheControlPlaneWithoutLoggingContent) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    ClipboardAgent agent(*devplane);
    auto& database = agent.database;
    auto& pasteboard = agent.pasteboard;
    auto& rig = agent.rig;
    const auto& thumbs = agent.thumbs;
    ASSERT_TRUE(agent.clipboard->isWatching());

    // Another application copies an image, then a text; the watcher records both.
    const std::string copiedText = "quarterly numbers draft seven";
    pasteboard->set(platform::PasteboardContent{{{"image/png", smallPng()}}});
    ASSERT_TRUE(waitUntil([&] { return database->getClipboardHistory(10).size() == 1; }, 5000));
    pasteboard->setText(copiedText);
    ASSERT_TRUE(waitUntil([&] { return database->getClipboardHistory(10).size() == 2; }, 5000));

    const auto session = agent.signIn();
    ASSERT_FALSE(session.empty()) << devplane->output().toStdString();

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

    agent.shutdown();
    EXPECT_TRUE(logs.contains("[Coordinator] CLIPBOARD_SNAPSHOT sent — type: text, sensitive: false"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("quarterly"), std::string::npos) << line;
}

// A copied file whose name is not UTF-8 (a Latin-1 "café"): the snapshot and the history go out with
// its name escaped, and restoring the item puts that very file back.
TEST_F(CoordinatorClipboardDevplane, AFileNameOutsideUtf8GoesOutEscapedAndIsRestored) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    ClipboardAgent agent(*devplane);
    const auto file = agent.rig.folder.path() / "caf\xE9 menu.txt";
    { std::ofstream(file) << "soup"; }
    agent.pasteboard->setFiles({file});
    ASSERT_TRUE(waitUntil([&] { return agent.database->getClipboardHistory(10).size() == 1; }, 5000));
    const auto session = agent.signIn();
    ASSERT_FALSE(session.empty()) << devplane->output().toStdString();

    const auto snapshot = agent.ask(session, "GET_CLIPBOARD", "clip-latin1", R"({"includeText":true})", "CLIPBOARD_SNAPSHOT");
    ASSERT_TRUE(snapshot) << devplane->output().toStdString();
    EXPECT_EQ((*snapshot)["contentType"], "files");
    const auto entries = (*snapshot)["fileEntries"].toArray();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].toObject()["name"], "caf%E9 menu.txt");
    EXPECT_EQ(entries[0].toObject()["path"].toString().toStdString(), platform::fileURI(file));
    EXPECT_EQ(entries[0].toObject()["sizeBytes"], 4);

    const auto history = agent.ask(session, "GET_CLIPBOARD_HISTORY", "hist-latin1", "{}", "CLIPBOARD_HISTORY_RESULT");
    ASSERT_TRUE(history) << devplane->output().toStdString();
    const auto items = (*history)["items"].toArray();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].toObject()["restoreMode"], "files");
    EXPECT_EQ(items[0].toObject()["fileEntries"].toArray()[0].toObject()["name"], "caf%E9 menu.txt");

    agent.pasteboard->setText("something else");
    const std::string restore = R"({"itemId":")" + items[0].toObject()["id"].toString().toStdString() + R"("})";
    const auto restored = agent.ask(session, "RESTORE_CLIPBOARD_ITEM", "restore-latin1", restore.c_str(), "ACTION_RESULT");
    ASSERT_TRUE(restored) << devplane->output().toStdString();
    EXPECT_EQ((*restored)["success"], true) << QJsonDocument(*restored).toJson().toStdString();
    EXPECT_FALSE(restored->contains("error"));
    EXPECT_EQ(agent.pasteboard->fileURLs(), std::vector<std::filesystem::path>{file});
}

}  // namespace
}  // namespace vantorel::testing
