// File search, open and reveal against the real Linux pieces: plocate over a database updatedb
// built for a fixture tree; a recorded Tracker endpoint and the file manager as python3-dbusmock
// objects on a private bus; GIO's default applications from a fixture XDG data folder whose
// handlers are a recording launcher.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDBusMetaType>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "files/search/file_launcher_service.h"
#include "files/search/file_manager_reveal.h"
#include "grants_fixture.h"
#include "platform/child_process.h"
#include "platform/fake/fake_full_disk_access.h"
#include "platform/file_manager_automation.h"
#include "platform/linux/dbus_file_manager.h"
#include "platform/linux/gio_file_opener.h"
#include "platform/linux/plocate_file_index.h"
#include "platform/linux/tracker_file_index.h"
#include "support/event_loop.h"
#include "support/granted_roots.h"
#include "support/private_bus.h"
#include "support/task_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace std::chrono_literals;
using files::FileLauncherService;
namespace vt = vantorel::testing;

fs::path fixtureRoot() { return fs::path(std::getenv("VT_TEST_HOME")) / "open-fixture"; }
fs::path launchRecord() { return fixtureRoot() / "launches.txt"; }

// Applications of the fixture data folder: a document viewer for PDF files and a folder viewer,
// both the recording launcher, chosen in mimeapps.list; the system's MIME database beside them.
void writeFixture() {
    const fs::path data = fixtureRoot() / "data";
    const fs::path recorder = fixtureRoot() / "record-open";
    vt::writeText(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + launchRecord().string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    const auto entry = [&](const std::string& id, const std::string& name, const std::string& type) {
        vt::writeText(data / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + name +
                                                           "\nExec=" + recorder.string() + " %f\nMimeType=" + type + ";\n");
    };
    entry("org.vantorel.Recorder.desktop", "Recorder", "application/pdf");
    entry("org.vantorel.Folders.desktop", "Folders", "inode/directory");
    vt::writeText(data / "applications" / "mimeapps.list",
                       "[Default Applications]\napplication/pdf=org.vantorel.Recorder.desktop\n"
                       "inode/directory=org.vantorel.Folders.desktop\n");
    // The system's MIME database, so that content types are known; no other application.
    std::error_code ignored;
    fs::create_directory_symlink("/usr/share/mime", data / "mime", ignored);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
}

using vt::finish;

std::vector<std::string> names(const std::vector<protocol::FileEntryResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.name);
    std::sort(out.begin(), out.end());
    return out;
}

void setTimes(const fs::path& path, std::int64_t accessed, std::int64_t modified) {
    const struct timespec times[2] = {{accessed, 0}, {modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// ---- plocate ----

class PlocateIndex : public vt::GrantedFolders {
protected:
    // One fixture tree and one database for the suite: updatedb trains its compression for
    // seconds, however small the tree.
    static void SetUpTestSuite() {
        if (!fs::exists("/usr/bin/updatedb") || !fs::exists(platform::PlocateFileIndex::kProgram)) return;
        shared = new vt::TempDir();
        const fs::path root = fs::canonical(shared->path());
        const auto file = [&](const std::string& relative, const std::string& content = "x") {
            vt::writeText(root / relative, content);
            return root / relative;
        };
        file("Docs/Q3 Report.pdf", "%PDF-1.4\n");
        file("Docs/q3_report old.pdf", "%PDF-1.4\n");
        file("Docs/x*y [1].txt");
        file("Docs/xay 1.txt");
        file("Docs/node_modules/report.js");
        file("Docs/Rapport été.md");
        fs::create_directories(root / "Docs/report folder");
        fs::create_symlink(root / "Docs/Q3 Report.pdf", root / "Docs/report link.pdf");
        file("Outside/report.pdf");
        for (int i = 0; i < 5; ++i)
            setTimes(file("Docs/ranked/budget " + std::to_string(i) + ".txt"), 1'700'000'000 + i * 100, 1'600'000'000);
        const auto database = root / "index" / "plocate.db";
        fs::create_directories(database.parent_path());
        platform::SpawnSpec spec{"/usr/bin/updatedb",
                                 {"--database-root", root.string(), "--output", database.string(), "--prunepaths", "",
                                  "--prunefs", "", "--prune-bind-mounts", "no", "--require-visibility", "no"},
                                 {"PATH=/usr/bin:/bin"}};
        auto pid = platform::spawnProcess(spec);
        if (pid && platform::waitForExitCode(*pid) == 0) built = database;
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        if (!built) GTEST_SKIP() << "plocate is not installed";
        docs = built->parent_path().parent_path() / "Docs";
        manager->saveBookmark(docs);
        index = std::make_shared<platform::PlocateFileIndex>(scheduler, *built);
    }

    std::vector<std::string> query(std::vector<std::string> terms, platform::FileIndexQuery::Match match,
                                   std::size_t cap = 100) {
        platform::FileIndexQuery q;
        q.terms = std::move(terms);
        q.match = match;
        q.roots = {docs.string()};
        q.cap = cap;
        q.timeout = 5s;
        bool finished = false;
        auto search = index->start(q, [&] { finished = true; });
        EXPECT_TRUE(vt::waitUntil([&] { return finished; }, 10000));
        std::vector<std::string> out;
        for (const auto& hit : search->results()) out.push_back(fs::path(hit.path).filename().string());
        return out;
    }

    static inline vt::TempDir* shared = nullptr;
    static inline std::optional<fs::path> built;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    fs::path docs;
    std::shared_ptr<platform::PlocateFileIndex> index;
};

TEST_F(PlocateIndex, TermsAreSubstringsOfNamesOnlyRegularFilesInTheRoots) {
    using Match = platform::FileIndexQuery::Match;
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(query({"REPORT"}, Match::any)),
              (std::vector<std::string>{"Q3 Report.pdf", "q3_report old.pdf", "report.js"}));
    EXPECT_EQ(query({"q3", "old"}, Match::all), (std::vector<std::string>{"q3_report old.pdf"}));
    EXPECT_EQ(sorted(query({"old", "x*y"}, Match::any)), (std::vector<std::string>{"q3_report old.pdf", "x*y [1].txt"}));
    // Glob characters are plain characters.
    EXPECT_EQ(query({"x*y"}, Match::any), (std::vector<std::string>{"x*y [1].txt"}));
    EXPECT_EQ(query({"[1]"}, Match::any), (std::vector<std::string>{"x*y [1].txt"}));
    EXPECT_EQ(query({"*"}, Match::any), (std::vector<std::string>{"x*y [1].txt"}));
    EXPECT_TRUE(query({"?"}, Match::any).empty());
    EXPECT_EQ(query({"ÉTÉ"}, Match::any), (std::vector<std::string>{"Rapport été.md"}));
    // The most recently used first, at most the cap.
    EXPECT_EQ(query({"budget"}, Match::any, 3), (std::vector<std::string>{"budget 4.txt", "budget 3.txt", "budget 2.txt"}));
    EXPECT_FALSE(platform::PlocateFileIndex::available(tree.path() / "missing.db"));
}

TEST_F(PlocateIndex, SearchFilesRunsItsPassesOnPlocate) {
    FileLauncherService service({scheduler, manager, index, nullptr, nullptr, nullptr, tree.path() / "home", {}});
    protocol::SearchFilesPayload payload;
    payload.query = "Q3 Report";
    const auto reply = finish(service.searchFiles(payload));
    ASSERT_TRUE(reply);
    EXPECT_EQ(names(reply->results), (std::vector<std::string>{"Q3 Report.pdf", "q3_report old.pdf"}));
}

// ---- the Tracker endpoint ----

class TrackerEndpoint : public vt::GrantedFolders {
protected:
    static constexpr const char* kService = platform::TrackerFileIndex::kService;
    static constexpr const char* kPath = platform::TrackerFileIndex::kPath;

    void SetUp() override {
        if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
        docs = tree.folder("Docs");
        manager->saveBookmark(docs);
        rows = tree.path() / "rows.json";
        record = tree.path() / "queries.jsonl";
        ASSERT_TRUE(bus.startMock(kService, kPath, platform::TrackerFileIndex::kInterface));
        // The recorded endpoint: keeps each query and its parameters, writes the rows of
        // rows.json to the cursor pipe in the endpoint's format.
        const std::string code =
            "import os, json, struct\n"
            "open('" + record.string() + "', 'a').write(json.dumps([str(args[0]), {str(k): str(v) for k, v in args[2].items()}]) + '\\n')\n"
            "fd = args[1].take()\n"
            "out = b''\n"
            "for row in json.load(open('" + rows.string() + "')):\n"
            "    values = [v.encode() for v in row]\n"
            "    data = b''\n"
            "    offsets = []\n"
            "    for v in values:\n"
            "        data += v + b'\\0'\n"
            "        offsets.append(len(data) - 1)\n"
            "    out += struct.pack('=i', len(values)) + struct.pack('=%di' % len(values), *([1] * len(values)))\n"
            "    out += struct.pack('=%di' % len(values), *offsets) + data\n"
            "out += struct.pack('=i', 0)\n"
            "os.write(fd, out)\n"
            "os.close(fd)\n"
            "ret = ['url']\n";
        ASSERT_TRUE(bus.addMethod(kService, kPath, "Query", "sha{sv}", "as", QString::fromStdString(code)));
    }
    void rowsAre(const std::vector<std::string>& uris) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& uri : uris) list.push_back({uri});
        vt::writeText(rows, list.dump());
    }
    std::vector<nlohmann::json> recorded() {
        std::vector<nlohmann::json> out;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    vt::PrivateBus bus;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    fs::path docs, rows, record;
};

TEST_F(TrackerEndpoint, TermsAreBoundParametersAndEveryRowIsChecked) {
    EXPECT_TRUE(platform::TrackerFileIndex::available(bus.connection()));
    const auto found = tree.file("Docs/Plan de Viaje.pdf", "%PDF-1.4\n");
    const auto spaced = tree.file("Docs/sub dir/plan b.txt");
    tree.file("Outside/plan.txt");
    tree.folder("Docs/plans");
    rowsAre({platform::fileUri(found.string()), platform::fileUri(spaced.string()),
             platform::fileUri((tree.path() / "Outside/plan.txt").string()), platform::fileUri((docs / "plans").string()),
             platform::fileUri((docs / "gone.txt").string()), "https://example.com/plan"});
    auto index = std::make_shared<platform::TrackerFileIndex>(scheduler, bus.connection());
    FileLauncherService service({scheduler, manager, index, nullptr, nullptr, nullptr, tree.path() / "home", {}});
    protocol::SearchFilesPayload payload;
    payload.query = "plan";
    const auto reply = finish(service.searchFiles(payload));
    ASSERT_TRUE(reply);
    EXPECT_EQ(names(reply->results), (std::vector<std::string>{"Plan de Viaje.pdf", "plan b.txt"}));
    auto queries = recorded();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0][1], (nlohmann::json{{"t0", "plan"}}));

    // Outside text reaches the endpoint only as a bound parameter.
    fs::remove(record);
    payload.query = "plan\") } DELETE { ?x ?y ?z } WHERE { (";
    ASSERT_TRUE(finish(service.searchFiles(payload)));
    queries = recorded();
    ASSERT_FALSE(queries.empty());
    const std::string sparql = queries[0][0];
    EXPECT_NE(sparql.find("~t0"), std::string::npos);
    EXPECT_EQ(sparql.find("DELETE"), std::string::npos);
    EXPECT_EQ(sparql.find("delete"), std::string::npos);
    EXPECT_EQ(queries[0][1]["t0"], "plan\") } delete { ?x ?y ?z } where { (");
}

TEST_F(TrackerEndpoint, CursorsAndUrisAreReadStrictly) {
    const auto rowsOf = platform::TrackerFileIndex::parseCursor;
    std::string bytes;
    const auto put = [&](std::int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    put(2);
    put(1);
    put(1);
    put(1);
    put(4);
    bytes += std::string("a\0bc\0", 5);
    const auto partial = rowsOf(bytes.substr(0, bytes.size() - 1));
    EXPECT_TRUE(partial.firstColumn.empty());
    EXPECT_FALSE(partial.complete);
    put(0);
    const auto whole = rowsOf(bytes);
    EXPECT_EQ(whole.firstColumn, std::vector<std::string>{"a"});
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.consumed, bytes.size());
    EXPECT_EQ(platform::TrackerFileIndex::pathOfFileUri("file:///a%20b/%C3%A9t%C3%A9"), "/a b/été");
    EXPECT_FALSE(platform::TrackerFileIndex::pathOfFileUri("file:///a%00b"));
    EXPECT_FALSE(platform::TrackerFileIndex::pathOfFileUri("file://host/a"));
}

// ---- the file manager ----

class FileManagerBus : public vt::GrantedFolders {
protected:
    static constexpr const char* kService = platform::FileManager::kService;
    static constexpr const char* kPath = platform::FileManager::kPath;

    void SetUp() override {
        if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
        ASSERT_TRUE(startFileManager(""));
        docs = tree.folder("Docs");
        manager->saveBookmark(docs);
        file = tree.file("Docs/Report.pdf", "%PDF-1.4\n");
        vt::writeText(platform::StandInFileManagerAutomation::standInFile(dataFolder.path()), "granted");
    }
    bool startFileManager(const std::string& code) {
        return bus.startMock(kService, kPath, platform::FileManager::kInterface) &&
               bus.addMethod(kService, kPath, "ShowItems", "ass", "", QString::fromStdString(code));
    }
    int shown() { return bus.callCount(kService, kPath, "ShowItems"); }

    files::VTFileManagerRevealRequest::Platform revealPlatform() { return {fileManager, automation, nullptr, 0ms}; }
    files::FileManagerReveal::Effect prepare() {
        auto reference = files::NativeFileReference::make(file, vt::grantedNow({docs}));
        EXPECT_TRUE(reference);
        auto effect = files::FileManagerReveal::prepare(
            revealPlatform(), std::shared_ptr<const files::NativeFileReference>(std::move(*reference)), "rev-1",
            [roots = vt::grantedNow({docs})] { return roots; }, [this] { return revision(); });
        EXPECT_TRUE(effect);
        return effect ? *effect : files::FileManagerReveal::Effect{};
    }
    std::pair<std::optional<authority::NativeOperationEffectResult>, std::string> apply(
        const files::FileManagerReveal::Effect& effect) {
        auto fence = operations::NativeEffectFence::create(scheduler, [] {});
        try {
            return {effect(*fence, [this](operations::NativeDesktopOperationSignal s) { reported.push_back(s); }), ""};
        } catch (const std::exception& failure) {
            return {std::nullopt, failure.what()};
        }
    }

    vt::PrivateBus bus;
    vt::TempDir dataFolder;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::shared_ptr<platform::DBusFileManager> fileManager = std::make_shared<platform::DBusFileManager>(bus.connection(), scheduler);
    std::shared_ptr<platform::StandInFileManagerAutomation> automation =
        std::make_shared<platform::StandInFileManagerAutomation>(dataFolder.path(),
                                                                 [this] { return fileManager->ownerName().has_value(); });
    std::function<std::string()> revision = [] { return std::string("rev-1"); };
    std::vector<operations::NativeDesktopOperationSignal> reported;
    fs::path docs, file;
};

TEST_F(FileManagerBus, TheOwnerIsTheMockProcessAndShowItemsIsRecorded) {
    const auto owner = fileManager->owner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, bus.mockPid(kService));
    EXPECT_EQ(owner->uniqueName.front(), ':');
    EXPECT_EQ(owner->startTime, platform::DBusFileManager::startTimeOf(owner->pid));

    std::optional<platform::ShowItemsReply> reply;
    fileManager->showItemsAsync(platform::fileUri(file.string()), 3s, [&](platform::ShowItemsReply r) { reply = r; });
    EXPECT_FALSE(reply);  // never inline
    ASSERT_TRUE(vt::waitUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, platform::ShowItemsReply::shown);
    EXPECT_EQ(shown(), 1);
}

TEST_F(FileManagerBus, ARequestSendsOnceToTheFileManagerItFound) {
    const auto [result, error] = apply(prepare());
    ASSERT_TRUE(result) << error;
    // Acknowledged, but no window system to bring it forward: settled, not succeeded.
    EXPECT_EQ(result->kind, authority::NativeOperationEffectResult::Kind::accepted);
    EXPECT_EQ(reported, std::vector{operations::NativeDesktopOperationSignal::settled(false)});
    EXPECT_EQ(shown(), 1);

    auto request = files::VTFileManagerRevealRequest::prepare(revealPlatform());
    ASSERT_TRUE(request);
    struct stat st {};
    ::lstat(file.c_str(), &st);
    const platform::FileReferenceURL url{file.string(), static_cast<std::int64_t>(st.st_dev), st.st_ino};
    EXPECT_EQ(request->sendFileReference(url), files::VTFileManagerRevealAcknowledged);
    EXPECT_EQ(request->sendFileReference(url), files::VTFileManagerRevealNotSent);
    EXPECT_EQ(shown(), 2);

    // The file manager restarted after prepare: nothing is sent to the new one.
    const auto effect = prepare();
    bus.stopMock(kService);
    ASSERT_TRUE(startFileManager(""));
    EXPECT_EQ(apply(effect).second, "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    EXPECT_EQ(shown(), 0);
}

TEST_F(FileManagerBus, ErrorsDenialsAndAGrantChangedDuringTheReply) {
    bus.stopMock(kService);
    ASSERT_TRUE(startFileManager("raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.Failed')"));
    auto [failed, error] = apply(prepare());
    ASSERT_TRUE(failed) << error;
    EXPECT_EQ(failed->kind, authority::NativeOperationEffectResult::Kind::accepted);
    EXPECT_EQ(reported, std::vector{operations::NativeDesktopOperationSignal::settled(false)});

    ASSERT_TRUE(bus.addMethod(kService, kPath, "ShowItems", "ass", "",
                              "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.AccessDenied')"));
    reported.clear();
    EXPECT_TRUE(apply(prepare()).first);
    EXPECT_EQ(reported, std::vector{operations::NativeDesktopOperationSignal::settled(false)});

    // The grant changes once the file manager has the request.
    ASSERT_TRUE(bus.addMethod(kService, kPath, "ShowItems", "ass", "", ""));
    ASSERT_TRUE(bus.mockCall(kService, kPath, "ClearCalls", {}).type() == QDBusMessage::ReplyMessage);
    revision = [this] { return std::string(shown() > 0 ? "rev-2" : "rev-1"); };
    reported.clear();
    EXPECT_EQ(apply(prepare()).second, "FOLDER_PERMISSION_REQUIRED");
    EXPECT_EQ(reported, std::vector{operations::NativeDesktopOperationSignal::settled(false)});
}

TEST_F(FileManagerBus, NoAnswerInThreeSecondsIsUncertain) {
    ASSERT_TRUE(bus.addMethod(kService, kPath, "ShowItems", "ass", "", "import time\ntime.sleep(4)"));
    const auto started = std::chrono::steady_clock::now();
    const auto [result, error] = apply(prepare());
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->kind, authority::NativeOperationEffectResult::Kind::accepted);
    EXPECT_EQ(reported, std::vector{operations::NativeDesktopOperationSignal::uncertain()});
    EXPECT_GE(waited, 2800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    EXPECT_LT(waited, 3900ms);
}

// ---- opening with default applications ----

class DesktopOpen : public FileManagerBus {
protected:
    void SetUp() override {
        FileManagerBus::SetUp();
        if (IsSkipped()) return;
        fs::remove(launchRecord());
    }
    std::vector<protocol::FileOpenActionResult> open(const fs::path& path, std::size_t events) {
        std::vector<protocol::FileOpenActionResult> out;
        service.openFile(service.registerFile(path), "req", [&](const protocol::FileOpenActionResult& e) { out.push_back(e); });
        vt::waitUntil([&] { return out.size() >= events; }, 10000);
        return out;
    }

    std::shared_ptr<platform::GioFileOpener> opener = std::make_shared<platform::GioFileOpener>(
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", std::getenv("HOME")}});
    FileLauncherService service{{scheduler, manager, nullptr, opener, fileManager, nullptr, tree.path() / "home", {}}};
};

TEST_F(DesktopOpen, TheDefaultApplicationOpensTheFile) {
    EXPECT_EQ(opener->defaultHandler(file.string()), "org.vantorel.Recorder.desktop");
    const auto events = open(file, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, "launching");
    EXPECT_EQ(events[0].defaultAppName, "org.vantorel.Recorder");
    EXPECT_FALSE(events[0].durationMs);
    EXPECT_EQ(events[1].action, "opened") << events[1].error.value_or("");
    EXPECT_EQ(events[1].frontmostAppBundleId, "org.vantorel.Recorder.desktop");
    EXPECT_TRUE(events[1].durationMs);
    EXPECT_TRUE(vt::waitUntil([this] { return vt::readText(launchRecord()) == file.string() + "\n"; }, 10000))
        << vt::readText(launchRecord());
}

TEST_F(DesktopOpen, WithoutAHandlerTheFileManagerShowsItAndScriptsNeverRun) {
    const auto unknown = tree.file("Docs/data.vtunknown", std::string("\x01\x02\x03\x04", 4));
    EXPECT_FALSE(opener->defaultHandler(unknown.string()));
    const auto events = open(unknown, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "revealedInFinder");
    EXPECT_EQ(events[0].frontmostAppBundleId, "com.apple.finder");
    EXPECT_EQ(shown(), 1);

    const auto script = tree.file("Docs/run.sh", "#!/bin/sh\ntouch '" + (tree.path() / "ran").string() + "'\n", 0755);
    const auto refused = open(script, 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].action, "error");
    EXPECT_EQ(refused[0].error, "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    vt::waitUntil([] { return false; }, 200);
    EXPECT_FALSE(fs::exists(tree.path() / "ran"));
    EXPECT_FALSE(fs::exists(launchRecord()));
    EXPECT_EQ(shown(), 1);

    // A revealed file that has gone is reported as gone.
    const auto id = service.registerFile(file);
    EXPECT_TRUE(finish(service.revealFile(id))->success);
    fs::remove(file);
    const auto gone = finish(service.revealFile(id));
    EXPECT_FALSE(gone->success);
    EXPECT_EQ(gone->error, "File not found — may have expired");
    EXPECT_EQ(shown(), 2);
}

TEST_F(DesktopOpen, WithoutAFileManagerTheFolderOpens) {
    bus.stopMock(kService);
    const auto id = service.registerFile(file);
    const auto result = finish(service.revealFile(id));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success) << result->error.value_or("");
    EXPECT_TRUE(vt::waitUntil([this] { return vt::readText(launchRecord()) == docs.string() + "\n"; }, 10000))
        << vt::readText(launchRecord());
}

}  // namespace

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    writeFixture();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
