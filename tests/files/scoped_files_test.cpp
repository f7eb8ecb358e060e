// Scoped files on real temporary trees under real grants: tickets, the confined walk, project
// discovery, the re-proving reads, the receiver on virtual time and the file actions.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroTask>
#include <cmath>
#include <limits>

#include "core/async.h"
#include "core/digest.h"
#include "core/failure.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "files/scoped/native_scoped_file_actions.h"
#include "files/scoped/native_scoped_file_read.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/scoped/native_scoped_projects.h"
#include "files/search/native_scoped_directory_scan.h"
#include "operations/native_operation_dispatcher.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_effect_fence.h"
#include "search_fixture.h"
#include "support/granted_roots.h"

namespace vantorel::testing {
namespace {

using files::NativeFileError;
using files::NativeFileSearchError;
using files::NativeFolderGrantError;
using files::NativeScopedFileMatch;
using files::NativeScopedFileRegistry;
using files::NativeScopedFilesError;
using files::NativeScopedFilesOperation;
using files::NativeScopedFilesRequest;
using files::NativeScopedFilesResponse;
using files::NativeScopedSearchError;

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

template <typename E, typename V>
bool is(const V& error, E expected) {
    const auto* held = std::get_if<E>(&error);
    return held && *held == expected;
}

class ScopedFiles : public SearchFixture {
protected:
    std::shared_ptr<files::NativeFolderScope> scopeOver(const std::vector<fs::path>& folders) {
        std::vector<files::NativeFolderGrantSelection> selections;
        for (const auto& folder : folders) selections.push_back(selectionOf(folder));
        selection = scopeOf(selections);
        auto made = files::NativeFolderScope::make(context(), selection);
        EXPECT_TRUE(made);
        return made ? *made : nullptr;
    }
    NativeScopedFileMatch matchOf(const fs::path& file, double confidence = 0.5) {
        auto reference = files::NativeFileReference::make(file, grantedNow({root}));
        EXPECT_TRUE(reference);
        return {file, std::shared_ptr<files::NativeFileReference>(std::move(*reference)),
                protocol::fileKindFor(file.extension().string().substr(file.has_extension() ? 1 : 0),
                                      fs::is_directory(file)),
                confidence};
    }

    fs::path root = grant("root");
    files::NativeFileScope selection;
    files::NativeScopedFileClientContext client{{"attempt-1", "owner-1", "session-1"}, "client-1"};
    double now = 1000.0;
    NativeScopedFileRegistry registry{[this] { return now; }};
};

// ---- registry ----

TEST_F(ScopedFiles, TicketsLiveSixHundredSecondsForTheirClientAndScopeOnly) {
    scopeOver({root});
    const auto file = tree.file("root/Report.PDF", "x");
    auto entries = registry.install({matchOf(file)}, client, selection, false);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    const auto& entry = entries->front();
    EXPECT_TRUE(core::isLowerUuid(entry.fileId));
    EXPECT_EQ(entry.ext, "pdf");
    EXPECT_EQ(entry.folderHint, "root");
    EXPECT_EQ(entry.kind, "pdf");

    now = 1599.999;
    EXPECT_TRUE(registry.ticket(entry.fileId, client, selection.fingerprint));
    auto other = client;
    other.connectionId = "client-2";
    EXPECT_TRUE(is(registry.ticket(entry.fileId, other, selection.fingerprint).error(), NativeScopedFilesError::reference));
    other = client;
    other.transport.sessionId = "session-2";
    EXPECT_TRUE(is(registry.ticket(entry.fileId, other, selection.fingerprint).error(), NativeScopedFilesError::reference));
    other = client;
    other.transport.attempt = "attempt-2";
    EXPECT_TRUE(is(registry.ticket(entry.fileId, other, selection.fingerprint).error(), NativeScopedFilesError::reference));
    EXPECT_TRUE(is(registry.ticket(entry.fileId, client, std::string(64, 'b')).error(), NativeScopedFilesError::reference));
    now = 1600.0;
    EXPECT_TRUE(is(registry.ticket(entry.fileId, client, selection.fingerprint).error(), NativeScopedFilesError::reference));

    // Redacted hints name the item itself; an empty install from another attempt drops everything.
    now = 2000.0;
    auto redacted = registry.install({matchOf(file)}, client, selection, true);
    ASSERT_TRUE(redacted);
    EXPECT_EQ(redacted->front().folderHint, "Report.PDF");
    auto moved = client;
    moved.transport.attempt = "attempt-2";
    ASSERT_TRUE(registry.install({}, moved, selection, false));
    EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ScopedFiles, TheRegistryRefusesBadInstallsEvictsTheOldestAndClearsOnABadClock) {
    scopeOver({root});
    const auto match = matchOf(tree.file("root/a.txt", "a"));
    EXPECT_TRUE(registry.install(std::vector<NativeScopedFileMatch>(25, match), client, selection, false));
    const auto refused = registry.install(std::vector<NativeScopedFileMatch>(26, match), client, selection, false);
    EXPECT_TRUE(is(refused.error(), NativeScopedFilesError::invalid));
    EXPECT_EQ(registry.size(), 25u);
    auto badClient = client;
    badClient.connectionId = std::string(201, 'c');
    EXPECT_TRUE(is(registry.install({match}, badClient, selection, false).error(), NativeScopedFilesError::invalid));
    badClient.connectionId = std::string(200, 'c');
    EXPECT_TRUE(registry.install({}, badClient, selection, false));

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(registry.install(std::vector<NativeScopedFileMatch>(25, match), client, selection, false));
    ASSERT_EQ(registry.size(), 500u);
    const std::vector<std::string> oldest(registry.order().begin(), registry.order().begin() + 4);
    ASSERT_TRUE(registry.install(std::vector<NativeScopedFileMatch>(3, match), client, selection, false));
    EXPECT_EQ(registry.size(), 500u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(registry.ticket(oldest[i], client, selection.fingerprint)) << i;
    EXPECT_TRUE(registry.ticket(oldest[3], client, selection.fingerprint));

    // Backwards: cleared, and the lower reading is accepted next time.
    now = 900.0;
    EXPECT_TRUE(is(registry.ticket(oldest[3], client, selection.fingerprint).error(), NativeScopedFilesError::reference));
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.install({match}, client, selection, false));
    // NaN clears without moving the last reading: 901 still counts as forward of 900.
    now = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(registry.install({match}, client, selection, false));
    EXPECT_EQ(registry.size(), 0u);
    now = 901.0;
    EXPECT_TRUE(registry.install({match}, client, selection, false));
}

// ---- the walk ----

struct WalkRecord {
    std::vector<std::string> visited;
    std::vector<std::string> descended;
};

TEST_F(ScopedFiles, TheWalkSkipsLinksDotNamesAndPackagesAndEndsAtEachBound) {
    tree.file("root/a.txt");
    tree.file("root/.hidden.txt");
    tree.file("root/sub/b.txt");
    tree.file("root/Tool.APP/inner.txt");
    tree.file("root/Shots.photoslibrary/p.jpg");
    tree.file("root/.git/config");
    fs::create_symlink(tree.path() / "root/sub", root / "linked");
    fs::create_symlink(tree.path() / "root/a.txt", root / "link.txt");
    auto scope = scopeOver({root});
    const auto before = openDescriptors();
    WalkRecord seen;
    const auto walk = [&](files::NativeScopedDirectoryScan::Limits limits) {
        seen = {};
        return files::NativeScopedDirectoryScan::forEachFile(
            clock, *scope, {root}, limits,
            [&](const fs::path& folder) {
                seen.descended.push_back(folder.filename().string());
                return true;
            },
            [&](const fs::path& file) -> core::Expected<void, NativeScopedSearchError> {
                seen.visited.push_back(fs::relative(file, root).string());
                return {};
            });
    };
    ASSERT_TRUE(walk({}));
    std::sort(seen.visited.begin(), seen.visited.end());
    EXPECT_EQ(seen.visited, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(openDescriptors(), before);

    // Every entry read counts, "." and ".." and skipped ones too: root has 10, sub 3.
    files::NativeScopedDirectoryScan::Limits exact;
    exact.entries = 13;
    EXPECT_TRUE(walk(exact));
    exact.entries = 12;
    const auto over = walk(exact);
    ASSERT_FALSE(over);
    EXPECT_TRUE(is(over.error(), NativeFileSearchError::limit));

    files::NativeScopedDirectoryScan::Limits shallow;
    shallow.depth = 0;
    EXPECT_TRUE(is(walk(shallow).error(), NativeFileSearchError::limit));

    // The budget is spent on the uptime clock, here by the visitor.
    files::NativeScopedDirectoryScan::Limits timed;
    timed.seconds = 1.0;
    const auto slow = files::NativeScopedDirectoryScan::forEachFile(
        clock, *scope, {root}, timed, [](const fs::path&) { return true; },
        [&](const fs::path&) -> core::Expected<void, NativeScopedSearchError> {
            clock.advance(1000);
            return {};
        });
    EXPECT_TRUE(is(slow.error(), NativeFileSearchError::limit));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ScopedFiles, TheWalkEndsWhenAFolderMovesAndNeverStartsFromALinkedRoot) {
    tree.file("root/a/1.txt");
    tree.file("root/a/2.txt");
    auto scope = scopeOver({root});
    const auto before = openDescriptors();
    bool renamed = false;
    const auto moved = files::NativeScopedDirectoryScan::forEachFile(
        clock, *scope, {root}, {}, [](const fs::path&) { return true; },
        [&](const fs::path&) -> core::Expected<void, NativeScopedSearchError> {
            if (!renamed) fs::rename(root / "a", root / "b");
            renamed = true;
            return {};
        });
    ASSERT_FALSE(moved);
    EXPECT_TRUE(is(moved.error(), NativeFileError::changed));
    EXPECT_EQ(openDescriptors(), before);

    fs::create_symlink(root, tree.path() / "alias");
    const auto linked = files::NativeScopedDirectoryScan::forEachFile(
        clock, *scope, {tree.path() / "alias"}, {}, [](const fs::path&) { return true; },
        [](const fs::path&) -> core::Expected<void, NativeScopedSearchError> { return {}; });
    EXPECT_TRUE(is(linked.error(), NativeFileError::permission));

    // A visitor's error ends the walk with that error.
    const auto stopped = files::NativeScopedDirectoryScan::forEachFile(
        clock, *scope, {root}, {}, [](const fs::path&) { return true; },
        [](const fs::path&) -> core::Expected<void, NativeScopedSearchError> {
            return core::unexpected(NativeScopedSearchError(NativeFileSearchError::invalid));
        });
    EXPECT_TRUE(is(stopped.error(), NativeFileSearchError::invalid));
    EXPECT_EQ(openDescriptors(), before);
}

// One bound for every path: a file 1,100 bytes deep is walked and found; one beyond 4,095 bytes is
// left out of the confined walk and of the search outside a scope alike, and neither fails.
TEST_F(ScopedFiles, PathsBeyondTheOneBoundAreLeftOutOfEveryWalk) {
    fs::path near = root;
    while (near.native().size() < 1'100) near /= std::string(200, 'n');
    fs::create_directories(near);
    writeText(near / "report-near.txt", "near");
    DeepChain chain(root / "deep", 4'200);
    chain.file("report-far.txt");
    auto scope = scopeOver({root});
    std::vector<std::string> visited;
    const auto walked = files::NativeScopedDirectoryScan::forEachFile(
        clock, *scope, {root}, {}, [](const fs::path&) { return true; },
        [&](const fs::path& file) -> core::Expected<void, NativeScopedSearchError> {
            visited.push_back(file.filename().string());
            return {};
        });
    ASSERT_TRUE(walked);
    EXPECT_EQ(visited, std::vector<std::string>{"report-near.txt"});
    const auto found = unscoped()->scanCommonDirectories("report", {}, std::nullopt, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(names(*found), std::vector<std::string>{"report-near.txt"});
}

TEST_F(ScopedFiles, AWalkOfTheFileSystemRootNeverEntersTheKernelsFolders) {
    manager->saveBookmark("/");
    auto scope = scopeOver({fs::path("/")});
    ASSERT_TRUE(scope);
    std::vector<std::string> descended;
    std::vector<std::string> visited;
    const auto walked = files::NativeScopedDirectoryScan::forEachFile(
        clock, *scope, {fs::path("/")}, {},
        [&](const fs::path& folder) {
            descended.push_back(folder.string());
            return files::NativeScopedDirectoryScan::isSystemFolder(folder);
        },
        [&](const fs::path& file) -> core::Expected<void, NativeScopedSearchError> {
            visited.push_back(file.string());
            return {};
        });
    EXPECT_TRUE(walked);
    for (const auto& folder : descended) EXPECT_FALSE(files::NativeScopedDirectoryScan::isSystemFolder(folder)) << folder;
    for (const auto& file : visited) EXPECT_EQ(fs::path(file).parent_path(), fs::path("/")) << file;
}

TEST_F(ScopedFiles, TheWalksBoundsHoldOnLargeAndDeepTrees) {
    // 99,999 files: with "." and ".." the root's last entry is the 100,001st read.
    const auto wide = tree.folder("root/wide");
    for (int i = 0; i < 99'999; ++i) {
        const auto name = wide / ("f" + std::to_string(i));
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    manager->saveBookmark(wide);
    auto scope = scopeOver({wide});
    std::size_t visited = 0;
    const auto count = [&](const fs::path&) -> core::Expected<void, NativeScopedSearchError> {
        ++visited;
        return {};
    };
    const auto all = [](const fs::path&) { return true; };
    const auto over = files::NativeScopedDirectoryScan::forEachFile(clock, *scope, {wide}, {}, all, count);
    ASSERT_FALSE(over);
    EXPECT_TRUE(is(over.error(), NativeFileSearchError::limit));
    EXPECT_EQ(visited, 99'998u);
    fs::remove(wide / "f0");
    visited = 0;
    EXPECT_TRUE(files::NativeScopedDirectoryScan::forEachFile(clock, *scope, {wide}, {}, all, count));
    EXPECT_EQ(visited, 99'998u);

    // Level 128 is listed; a folder inside it ends the walk.
    const auto deepRoot = grant("deep");
    scope = scopeOver({deepRoot});
    fs::path deep = deepRoot;
    for (int level = 1; level <= 128; ++level) deep /= "d";
    fs::create_directories(deep);
    tree.file(fs::relative(deep / "bottom.txt", tree.path()).string(), "x");
    visited = 0;
    EXPECT_TRUE(files::NativeScopedDirectoryScan::forEachFile(clock, *scope, {deepRoot}, {}, all, count));
    EXPECT_EQ(visited, 1u);
    fs::create_directory(deep / "d");
    const auto tooDeep = files::NativeScopedDirectoryScan::forEachFile(clock, *scope, {deepRoot}, {}, all, count);
    ASSERT_FALSE(tooDeep);
    EXPECT_TRUE(is(tooDeep.error(), NativeFileSearchError::limit));
}

// ---- projects ----

TEST_F(ScopedFiles, ProjectsAreFoldersWithAGitEntryInTheFirstLevelsScoredByName) {
    tree.folder("root/a/b/.git");
    tree.folder("root/a/b/c/d/.git");
    tree.folder("root/x/deep/c/.git");
    tree.file("root/worktree/.git", "gitdir: elsewhere");
    tree.folder("root/real/.git");
    fs::create_symlink(tree.path() / "root/real/.git", tree.folder("root/linked") / ".git");
    tree.folder("root/.hidden/.git");
    tree.folder("root/.ssh/.git");
    auto scope = scopeOver({root});
    const auto before = openDescriptors();
    auto found = files::NativeScopedProjects::collect(clock, scope, "", 25, {});
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& record : (*found)->records()) names.push_back(fs::relative(record.url, root).string());
    EXPECT_EQ(names, (std::vector<std::string>{"a/b", "real", "worktree"}));

    EXPECT_DOUBLE_EQ(files::NativeScopedProjects::score("My App", "myapp"), 0.75);
    EXPECT_DOUBLE_EQ(files::NativeScopedProjects::score("api x", "service-api"), 0.75);
    EXPECT_DOUBLE_EQ(files::NativeScopedProjects::score("zzz", "alpha"), 0.0);
    EXPECT_DOUBLE_EQ(files::NativeScopedProjects::score(" Real ", "real"), 1.0);
    EXPECT_DOUBLE_EQ(files::NativeScopedProjects::score("eal", "real"), 0.85);

    for (const std::int64_t limit : {0, 26}) {
        auto refused = files::NativeScopedProjects::collect(clock, scope, "x", limit, {});
        EXPECT_TRUE(is(refused.error(), NativeFileSearchError::invalid));
    }
    EXPECT_TRUE(is(files::NativeScopedProjects::collect(clock, scope, std::string(2001, 'q'), 5, {}).error(),
                   NativeFileSearchError::invalid));

    // A project under two granted roots is listed once; its matches are folders in order.
    const auto inner = grant("root/a");
    found->reset();
    EXPECT_EQ(openDescriptors(), before);
    auto both = scopeOver({root, inner});
    const auto beforeBoth = openDescriptors();
    auto once = files::NativeScopedProjects::collect(clock, both, "b", 25, {});
    ASSERT_TRUE(once);
    ASSERT_EQ((*once)->records().size(), 1u);
    auto matches = (*once)->withCurrentMatches([](const std::vector<NativeScopedFileMatch>& m) { return m; });
    ASSERT_TRUE(matches);
    EXPECT_EQ(matches->front().kind, protocol::FileKind::folder);
    EXPECT_DOUBLE_EQ(matches->front().confidence, 1.0);
    once->reset();
    matches->clear();
    EXPECT_EQ(openDescriptors(), beforeBoth);
}

// ---- reads ----

TEST_F(ScopedFiles, HeldFilesAreProvedAgainBeforeTheAnswer) {
    const auto file = tree.file("root/notes.txt", "hello");
    auto scope = scopeOver({root});
    files::NativeScopedFileSearch search(scope, {matchOf(file)});
    fs::remove(file);
    tree.file("root/notes.txt", "other");
    bool ran = false;
    auto changed = search.withCurrentMatches([&](const std::vector<NativeScopedFileMatch>&) { ran = true; return 0; });
    ASSERT_FALSE(changed);
    EXPECT_TRUE(is(changed.error(), NativeFileError::changed));
    EXPECT_FALSE(ran);

    auto chunk = files::NativeScopedFileChunk::make(scope, file, 1000, 10, std::nullopt);
    ASSERT_TRUE(chunk);
    auto result = (*chunk)->withCurrentResult([](const files::FileChunkResult& r) { return r; });
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, "INVALID_FILE_RANGE");

    // A grant removed since: the grant's own error, nothing verified.
    manager->removeBookmark(root);
    auto gone = files::NativeScopedFileMetadata::make(scope, file, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(std::holds_alternative<NativeFolderGrantError>(gone.error()));
}


// ---- the receiver ----

namespace receiver_support {

class FakeHints final : public files::NativeContextHints {
public:
    std::vector<files::NativeContextHintSeed> seeds() const override { return {}; }
    core::Expected<void, Failure> withCurrentHints(const std::map<std::string, files::NativeContextHintSeed>&,
                                                   std::int64_t, files::NativeScopedFileRegistry& registry,
                                                   const files::NativeScopedFileClientContext& client,
                                                   const std::optional<files::NativeFileScope>& selection,
                                                   const Consume& consume) override {
        if (selection) {
            auto issued = registry.install({}, client, *selection, true);
            if (!issued)
                return core::unexpected(std::visit([](auto e) { return std::string(files::toString(e)); }, issued.error()));
        }
        consume({});
        return {};
    }
};

QCoro::Task<core::Expected<files::NativeDesktopTargetsResult, std::string>> resolveLater(core::Scheduler* scheduler,
                                                                                           bool fails) {
    co_await core::delay(*scheduler, std::chrono::milliseconds(50));
    if (fails) co_return core::unexpected(std::string("resolver failed"));
    files::NativeDesktopTargetsResult result;
    result.status = "resolved";
    result.scopesSearched = {"windows"};
    co_return result;
}

}  // namespace receiver_support

class ScopedReceiver : public ScopedFiles {
protected:
    ScopedReceiver() {
        files::NativeScopedFileReceiver::IO io;
        io.currentTransport = [this] { return transport; };
        io.folderContext = [this] { return manager->folderGrantContext(); };
        io.canSearch = [this] { return canSearch; };
        io.namesGrantOutOfAccess = [this](const files::NativeFileScope& scope) {
            return manager->namesGrantOutOfAccess(scope.folders);
        };
        io.send = [this](const NativeScopedFilesResponse& response, const std::string& requestId,
                         const files::NativeScopedFileTransportContext&) {
            sent.emplace_back(requestId, response);
        };
        io.contextSeeds = [](const files::NativeContextHintsQuery&) {
            return core::Expected<std::vector<files::NativeContextHintSeed>, std::string>({});
        };
        io.validateContextSeeds = [](std::vector<files::NativeContextHintSeed> seeds) { return seeds; };
        io.prepareHints = [](std::shared_ptr<files::NativeFolderScope>, std::vector<files::NativeContextHintSeed>)
            -> QCoro::Task<core::Expected<std::shared_ptr<files::NativeContextHints>, std::string>> {
            co_return std::shared_ptr<files::NativeContextHints>(std::make_shared<receiver_support::FakeHints>());
        };
        io.resolveDesktop = [this](files::NativeDesktopTargetsQuery) {
            return receiver_support::resolveLater(&scheduler, desktopFails);
        };
        io.makeLauncher = [this](std::shared_ptr<files::NativeFolderScope> scope) {
            auto platform = this->platform();
            platform.scopedWalk = files::NativeScopedDirectoryScan::walk(clock);
            return std::make_unique<files::FileLauncherService>(platform, std::move(scope));
        };
        receiver = std::make_unique<files::NativeScopedFileReceiver>(
            scheduler, std::move(io),
            std::shared_ptr<NativeScopedFileRegistry>(&registry, [](NativeScopedFileRegistry*) {}));
        tree.file("root/Invoice-2024.pdf", "%PDF-1.4 invoice");
        tree.file("root/notes.txt", "hello scoped world");
        tree.folder("root/app/.git");
        scopeOver({root});
    }

    NativeScopedFilesRequest request(NativeScopedFilesOperation operation, const std::string& id) {
        NativeScopedFilesRequest r;
        r.requestId = id;
        r.payload.operation = operation;
        if (operation != NativeScopedFilesOperation::capabilities) r.payload.connectionId = client.connectionId;
        if (operation != NativeScopedFilesOperation::capabilities &&
            operation != NativeScopedFilesOperation::desktopTargets)
            r.payload.fileScope = selection;
        return r;
    }
    NativeScopedFilesRequest searchFor(const std::string& query, const std::string& id) {
        auto r = request(NativeScopedFilesOperation::search, id);
        files::NativeScopedFilesSearch search;
        search.query = query;
        r.payload.search = search;
        return r;
    }
    NativeScopedFilesRequest chunkOf(const std::string& fileId, const std::string& id) {
        auto r = request(NativeScopedFilesOperation::chunk, id);
        r.payload.fileId = fileId;
        r.payload.offset = 0;
        r.payload.limit = 65'536;
        return r;
    }
    void start(NativeScopedFilesRequest r) { tasks.push_back(receiver->handle(std::move(r), client.transport)); }
    void settle() {
        for (int i = 0; i < 400 && scheduler.pendingCount() > 0; ++i) scheduler.advance(std::chrono::milliseconds(10));
    }
    const NativeScopedFilesResponse* reply(const std::string& id) const {
        for (const auto& [requestId, response] : sent) {
            if (requestId == id) return &response;
        }
        return nullptr;
    }
    std::string ticketFor(const std::string& query) {
        start(searchFor(query, "find-" + query));
        settle();
        const auto* found = reply("find-" + query);
        EXPECT_TRUE(found && found->results && !found->results->empty());
        return found && found->results && !found->results->empty() ? found->results->front().fileId : "";
    }

    std::optional<files::NativeScopedFileTransportContext> transport = client.transport;
    bool canSearch = true;
    bool desktopFails = false;
    std::vector<std::pair<std::string, NativeScopedFilesResponse>> sent;
    std::unique_ptr<files::NativeScopedFileReceiver> receiver;
    std::vector<QCoro::Task<>> tasks;
};

TEST_F(ScopedReceiver, SearchesRunOneAtATimeAndAnswerWithTickets) {
    start(request(NativeScopedFilesOperation::capabilities, "caps"));
    ASSERT_TRUE(reply("caps"));
    EXPECT_TRUE(reply("caps")->capabilities);
    EXPECT_FALSE(reply("caps")->scopeFingerprint);

    start(searchFor("invoice", "s1"));
    start(searchFor("notes", "s2"));
    auto projects = request(NativeScopedFilesOperation::projects, "p1");
    projects.payload.query = "app";
    projects.payload.limit = 5;
    start(projects);
    ASSERT_TRUE(reply("s2"));
    EXPECT_EQ(reply("s2")->error, "TRANSFER_BUSY");
    EXPECT_EQ(reply("s2")->operation, "search");
    EXPECT_EQ(reply("p1")->error, "TRANSFER_BUSY");
    settle();
    const auto* found = reply("s1");
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->success) << found->error.value_or("");
    EXPECT_EQ(found->scopeFingerprint, selection.fingerprint);
    ASSERT_EQ(found->results->size(), 1u);
    EXPECT_EQ(found->results->front().name, "Invoice-2024.pdf");
    EXPECT_FALSE(receiver->searchInFlight());

    sent.clear();
    start(projects);
    settle();
    ASSERT_TRUE(reply("p1") && reply("p1")->success);
    ASSERT_EQ(reply("p1")->results->size(), 1u);
    EXPECT_EQ(reply("p1")->results->front().folderHint, "app");
    EXPECT_EQ(reply("p1")->results->front().kind, "folder");

    // Without Full Disk Access nothing is marked; a connection that changes mid-search gets nothing.
    canSearch = false;
    start(searchFor("notes", "s3"));
    EXPECT_EQ(reply("s3")->error, "FULL_DISK_ACCESS_REQUIRED");
    canSearch = true;
    start(searchFor("notes", "s4"));
    EXPECT_TRUE(receiver->searchInFlight());
    transport->attempt = "attempt-2";
    settle();
    EXPECT_FALSE(reply("s4"));
    EXPECT_FALSE(receiver->searchInFlight());
    start(searchFor("notes", "s5"));
    EXPECT_FALSE(reply("s5"));
}

// Without Full Disk Access and with nothing under access, a search or project request whose
// selection names a grant still held (a start that found another folder at its path) is answered
// for that grant; one naming no held grant needs Full Disk Access. Neither marks or opens anything,
// and a running search is still answered busy first.
TEST_F(ScopedReceiver, ASearchWithoutAccessAnswersAGrantStillHeldForItsGrant) {
    const auto held = selection;
    const auto other = grant("other");
    const auto withdrawn = scopeOf({selectionOf(other)});
    manager->removeBookmark(other);
    const auto unknown = scopeOf({{core::uuidLower(), core::uuidLower()}});
    fs::rename(root, tree.path() / "root.away");
    tree.folder("root");
    manager = std::make_shared<files::BookmarkManager>(preferences,
                                                       files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
    manager->loadAndAccessBookmarks();
    ASSERT_TRUE(manager->activeURLs().empty());
    canSearch = false;

    struct Case {
        const char* what;
        files::NativeFileScope scope;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"a grant still held", held, "FOLDER_GRANT_EXPIRED"},
        {"a grant withdrawn", withdrawn, "FULL_DISK_ACCESS_REQUIRED"},
        {"no grant ever made", unknown, "FULL_DISK_ACCESS_REQUIRED"},
    };
    for (const auto& c : cases) {
        for (const auto operation : {NativeScopedFilesOperation::search, NativeScopedFilesOperation::projects}) {
            SCOPED_TRACE(std::string(c.what) + (operation == NativeScopedFilesOperation::search ? " search" : " projects"));
            const auto id = "closed-" + std::to_string(sent.size());
            auto r = searchFor("notes", id);
            r.payload.operation = operation;
            r.payload.query = "app";
            r.payload.limit = 5;
            r.payload.fileScope = c.scope;
            start(r);
            ASSERT_TRUE(reply(id)) << "answered at once, before any scope is opened";
            EXPECT_EQ(reply(id)->error, c.answer);
            EXPECT_EQ(reply(id)->scopeFingerprint, c.scope.fingerprint);
            EXPECT_FALSE(receiver->searchInFlight());
            EXPECT_EQ(scheduler.pendingCount(), 0u);
        }
    }

    // With Full Disk Access the held grant's selection reaches its scope, which answers the same.
    canSearch = true;
    auto first = searchFor("notes", "open");
    first.payload.fileScope = held;
    start(first);
    EXPECT_TRUE(receiver->searchInFlight());
    canSearch = false;
    auto second = searchFor("notes", "busy");
    second.payload.fileScope = held;
    start(second);
    EXPECT_EQ(reply("busy")->error, "TRANSFER_BUSY");
    settle();
    EXPECT_EQ(reply("open")->error, "FOLDER_GRANT_EXPIRED");
    EXPECT_FALSE(receiver->searchInFlight());
}

TEST_F(ScopedReceiver, ReadsServeTicketedFilesTwoAtATime) {
    const auto ticket = ticketFor("notes");
    ASSERT_FALSE(ticket.empty());
    start(chunkOf(ticket, "c1"));
    start(chunkOf(ticket, "c2"));
    start(chunkOf(ticket, "c3"));
    EXPECT_EQ(reply("c3")->error, "TRANSFER_BUSY");
    EXPECT_EQ(receiver->readsInFlight(), 2);
    settle();
    ASSERT_TRUE(reply("c1") && reply("c1")->success) << reply("c1")->error.value_or("");
    EXPECT_EQ(reply("c1")->dataBase64, "aGVsbG8gc2NvcGVkIHdvcmxk");
    EXPECT_EQ(reply("c1")->eof, true);
    EXPECT_FALSE(reply("c1")->kind);
    start(chunkOf(ticket, "c4"));
    settle();
    EXPECT_TRUE(reply("c4")->success);

    auto stale = chunkOf(ticket, "c5");
    stale.payload.expectedVersion = std::string(64, 'f');
    start(stale);
    settle();
    EXPECT_EQ(reply("c5")->error, "FILE_CHANGED");

    auto metadata = request(NativeScopedFilesOperation::metadata, "m1");
    metadata.payload.fileId = ticket;
    start(metadata);
    settle();
    ASSERT_TRUE(reply("m1")->success);
    EXPECT_EQ(reply("m1")->fileName, "notes.txt");
    EXPECT_EQ(reply("m1")->kind, "file");
    EXPECT_FALSE(reply("m1")->mimeType);

    // A ticket of an earlier connection is expired even for an unchanged file.
    transport->attempt = "attempt-2";
    client.transport.attempt = "attempt-2";
    metadata.requestId = "m2";
    start(metadata);
    settle();
    EXPECT_EQ(reply("m2")->error, "FILE_REFERENCE_EXPIRED");
    EXPECT_EQ(receiver->readsInFlight(), 0);
}

TEST_F(ScopedReceiver, ABackwardsClockIsUnavailableForHintsAndExpiredForSearches) {
    ASSERT_FALSE(ticketFor("notes").empty());
    auto hints = request(NativeScopedFilesOperation::contextHints, "h1");
    hints.payload.hints = files::NativeContextHintsQuery{"notes", {"actionHistory"}, {"files"}, 5};
    now = 10.0;
    start(hints);
    settle();
    ASSERT_TRUE(reply("h1"));
    EXPECT_EQ(reply("h1")->error, "FILE_ACCESS_UNAVAILABLE");
    EXPECT_EQ(reply("h1")->scopeFingerprint, selection.fingerprint);
    now = 5.0;
    start(searchFor("notes", "s1"));
    settle();
    EXPECT_EQ(reply("s1")->error, "FILE_REFERENCE_EXPIRED");

}

TEST_F(ScopedReceiver, DesktopTargetsAndHintsAnswerOneAtATime) {
    auto desktop = request(NativeScopedFilesOperation::desktopTargets, "d1");
    desktop.payload.desktop = files::NativeDesktopTargetsQuery{"mail", {"windows"}, "focus"};
    start(desktop);
    desktop.requestId = "d2";
    start(desktop);
    EXPECT_EQ(reply("d2")->error, "TRANSFER_BUSY");
    settle();
    ASSERT_TRUE(reply("d1") && reply("d1")->success);
    EXPECT_EQ(reply("d1")->desktopTargets->status, "resolved");
    EXPECT_FALSE(reply("d1")->scopeFingerprint);
    desktopFails = true;
    desktop.requestId = "d3";
    start(desktop);
    settle();
    EXPECT_EQ(reply("d3")->error, "FILE_ACCESS_UNAVAILABLE");
    EXPECT_FALSE(reply("d3")->scopeFingerprint);

    // Hints without a scope: no fingerprint; with one: its fingerprint.
    auto hints = request(NativeScopedFilesOperation::contextHints, "h1");
    hints.payload.fileScope.reset();
    hints.payload.hints = files::NativeContextHintsQuery{"mail", {"actionHistory"}, {"desktop"}, 5};
    start(hints);
    settle();
    ASSERT_TRUE(reply("h1") && reply("h1")->success);
    EXPECT_TRUE(reply("h1")->contextHints);
    EXPECT_FALSE(reply("h1")->scopeFingerprint);
    hints = request(NativeScopedFilesOperation::contextHints, "h2");
    hints.payload.hints = files::NativeContextHintsQuery{"notes", {"actionHistory"}, {"files"}, 5};
    start(hints);
    settle();
    ASSERT_TRUE(reply("h2") && reply("h2")->success) << reply("h2")->error.value_or("");
    EXPECT_EQ(reply("h2")->scopeFingerprint, selection.fingerprint);
    EXPECT_FALSE(receiver->contextInFlight());
    EXPECT_FALSE(receiver->desktopInFlight());
}

// ---- file actions ----

class ScopedActions : public ScopedFiles {
protected:
    using Effect = files::NativeScopedFileActions::Effect;

    ScopedActions() {
        files::NativeScopedFileActions::IO io;
        io.currentTransport = [this] { return transport; };
        io.folderContext = [this] { return manager->folderGrantContext(); };
        io.openReference = [this](const platform::FileReferenceURL& url, std::function<void(bool)> done) {
            opened.push_back(url.path);
            completions.push_back(std::move(done));
        };
        io.prepareReveal = [this](std::shared_ptr<const files::NativeFileReference> file,
                                  std::shared_ptr<files::NativeFolderScope>, files::NativeScopedFileActions::Check check)
            -> core::Expected<Effect, NativeFileError> {
            return Effect([this, file, check](operations::NativeEffectFence&,
                                              const operations::NativeDesktopOperationSignalCallback&) {
                check();
                revealed.push_back(file->name());
                return authority::NativeOperationEffectResult{};
            });
        };
        actions = std::make_unique<files::NativeScopedFileActions>(
            scheduler, std::shared_ptr<NativeScopedFileRegistry>(&registry, [](NativeScopedFileRegistry*) {}),
            std::move(io));
        scopeOver({root});
    }

    protocol::NativeScopedFileActionProof proofFor(const fs::path& file) {
        auto issued = registry.install({matchOf(file)}, client, selection, false);
        EXPECT_TRUE(issued);
        const auto& entry = issued->front();
        return {entry.fileId, entry.version, client.connectionId, selection.fingerprint};
    }
    static QCoro::Task<> keep(QCoro::Task<Effect> task, std::optional<Effect>* out, std::string* error) {
        try {
            out->emplace(co_await std::move(task));
        } catch (const std::exception& failure) {
            *error = failure.what();
        }
    }
    // The prepared effect, or the failure's code.
    std::pair<std::optional<Effect>, std::string> prepare(bool open, const protocol::NativeScopedFileActionProof& proof,
                                                          const core::Cancellation* cancellation = nullptr) {
        std::optional<Effect> effect;
        std::string error;
        protocol::NativeTypedOperation operation{protocol::NativeTypedOperation::ScopedFile{open, proof}};
        auto runner = keep(actions->prepare(operation, cancellation), &effect, &error);
        for (int i = 0; i < 50 && !effect && error.empty(); ++i) scheduler.advance(std::chrono::milliseconds(10));
        return {std::move(effect), error};
    }
    std::shared_ptr<operations::NativeEffectFence> fenceFor(bool open, const protocol::NativeScopedFileActionProof& proof,
                                                            const std::string& actor = "agent") {
        const std::string parameters = R"({"fileId":")" + proof.fileId + R"(","expectedVersion":")" +
                                       proof.expectedVersion + R"(","connectionId":")" + proof.connectionId +
                                       R"(","scopeFingerprint":")" + proof.scopeFingerprint + "\"}";
        authority::NativeOperationBinding binding;
        binding.operationId = core::uuidLower();
        binding.accountId = client.transport.ownerId;
        binding.deviceId = "device-1";
        binding.actor = actor;
        binding.holder = proof.connectionId;
        binding.action = open ? "files:open" : "files:reveal";
        binding.parametersHash = core::sha256Base64Url(parameters);
        operations::NativeEffectFence::Identity identity;
        identity.binding = binding;
        identity.parametersJson = parameters;
        return operations::NativeEffectFence::create(scheduler, [] {}, {}, identity);
    }
    std::string failureOf(const Effect& effect, operations::NativeEffectFence& fence) {
        try {
            effect(fence, [this](operations::NativeDesktopOperationSignal s) { reported.push_back(s); });
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    }

    std::optional<files::NativeScopedFileTransportContext> transport = client.transport;
    std::unique_ptr<files::NativeScopedFileActions> actions;
    std::vector<std::string> opened;
    std::vector<std::function<void(bool)>> completions;
    std::vector<std::string> revealed;
    std::vector<operations::NativeDesktopOperationSignal> reported;
};

TEST_F(ScopedActions, PreparationRefusesStaleProofsAndWhatMayNotOpen) {
    const auto file = tree.file("root/doc.txt", "text");
    auto proof = proofFor(file);
    auto wrongVersion = proof;
    wrongVersion.expectedVersion = std::string(64, 'e');
    EXPECT_EQ(prepare(true, wrongVersion).second, "FILE_CHANGED");
    auto wrongScope = proof;
    wrongScope.scopeFingerprint = std::string(64, 'e');
    EXPECT_EQ(prepare(true, wrongScope).second, "FILE_REFERENCE_EXPIRED");
    auto otherClient = proof;
    otherClient.connectionId = "client-9";
    EXPECT_EQ(prepare(true, otherClient).second, "FILE_REFERENCE_EXPIRED");

    const auto elf = tree.file("root/program", std::string("\x7f" "ELF\x02\x01\x01", 7), 0644);
    const auto elfProof = proofFor(elf);
    EXPECT_EQ(prepare(true, elfProof).second, "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    EXPECT_EQ(prepare(true, proofFor(tree.folder("root/folder"))).second, "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    auto [reveal, error] = prepare(false, elfProof);
    ASSERT_TRUE(reveal) << error;
    auto fence = fenceFor(false, elfProof);
    EXPECT_EQ(failureOf(*reveal, *fence), "");
    EXPECT_EQ(revealed, (std::vector<std::string>{"program"}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ScopedActions, ACancelledTaskPreparesNothing) {
    const auto file = tree.file("root/doc.txt", "text");
    const auto proof = proofFor(file);
    const std::string cancelled = operations::NativeOperationCancelled().what();

    core::Cancellation before;
    before.cancel();
    EXPECT_EQ(prepare(true, proof, &before).second, cancelled);

    // Cancelled while the file is being opened in the background: no effect comes back.
    core::Cancellation during;
    std::optional<Effect> effect;
    std::string error;
    protocol::NativeTypedOperation operation{protocol::NativeTypedOperation::ScopedFile{true, proof}};
    auto runner = keep(actions->prepare(operation, &during), &effect, &error);
    during.cancel();
    for (int i = 0; i < 50 && !effect && error.empty(); ++i) scheduler.advance(std::chrono::milliseconds(10));
    EXPECT_FALSE(effect);
    EXPECT_EQ(error, cancelled);
    EXPECT_TRUE(opened.empty());

    // The same proof still prepares without a cancellation.
    EXPECT_TRUE(prepare(true, proof).first);
}

TEST_F(ScopedActions, TheOpenIsAcceptedThenSettledAfterItsOwnRecheck) {
    const auto file = tree.file("root/doc.txt", "text");
    const auto proof = proofFor(file);
    auto [effect, error] = prepare(true, proof);
    ASSERT_TRUE(effect) << error;

    // Only the agent's own binding runs it; a reconnect ends it.
    EXPECT_EQ(failureOf(*effect, *fenceFor(true, proof, "human")),
              std::string(toString(operations::NativeDispatchError::invalidCommand)));
    transport->attempt = "attempt-2";
    EXPECT_EQ(failureOf(*effect, *fenceFor(true, proof)),
              std::string(toString(operations::NativeDispatchError::invalidCommand)));
    transport = client.transport;
    EXPECT_TRUE(opened.empty());

    auto fence = fenceFor(true, proof);
    authority::NativeOperationEffectResult result;
    result = (*effect)(*fence, [this](operations::NativeDesktopOperationSignal s) { reported.push_back(s); });
    EXPECT_EQ(result.kind, authority::NativeOperationEffectResult::Kind::accepted);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), file.string());
    completions.front()(true);
    scheduler.runPending();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported.front(), operations::NativeDesktopOperationSignal::settled(true));

    // The file replaced while it opened: settled(false).
    auto second = fenceFor(true, proof);
    (*effect)(*second, [this](operations::NativeDesktopOperationSignal s) { reported.push_back(s); });
    fs::remove(file);
    tree.file("root/doc.txt", "replaced");
    completions.back()(true);
    scheduler.runPending();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported.back(), operations::NativeDesktopOperationSignal::settled(false));
}

}  // namespace
}  // namespace vantorel::testing
