// "clipboard:restore" and "clipboard:pin" prepared against the real database, an in-memory
// clipboard and granted folders of the test's own, run inside a real effect fence.
#include <gtest/gtest.h>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/native_clipboard_history.h"
#include "clipboard/native_clipboard_original.h"
#include "clipboard_rig.h"
#include "files/grants/native_folder_grant_error.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_effect_fence.h"
#include "support/granted_roots.h"

namespace vantorel::clipboard::testing {
namespace {

using protocol::NativeTypedOperation;

class NativeClipboardTyped : public ::testing::Test {
protected:
    void SetUp() override {
        root = rig.dir.path() / "granted";
        fs::create_directories(root);
        roots = vantorel::testing::grantedNow({root});
    }

    NativeClipboardHistory::IO io() {
        auto* db = rig.database.get();
        return {
            [db](std::int64_t id) { return db->getClipboardItem(id); },
            [db](std::int64_t id, const std::string& digest) { return db->clipboardOriginal(id, digest); },
            [db](std::int64_t id, const std::string& version, bool pinned) {
                return db->pinClipboardItemConfirmed(id, version, pinned);
            },
            [this] { return roots; },
            [this] { return revision; },
            [this](const std::string& fileId) -> std::optional<fs::path> {
                const auto found = registered.find(fileId);
                return found == registered.end() ? std::nullopt : std::optional<fs::path>(found->second);
            },
            [pasteboard = rig.pasteboard](const std::vector<std::map<std::string, std::string>>& items) {
                return NativeClipboardPasteboard::prepare(pasteboard, items);
            },
        };
    }

    // Stores a row and answers it as stored (with its id and version).
    storage::NativeClipboardHistoryRecord store(storage::NativeClipboardHistoryRecord record,
                                                const std::optional<storage::NativeClipboardOriginal>& original = {}) {
        record.created_at = record.last_used_at = 1000;
        if (original) record.content_hash = storage::NativeClipboardOriginal::digest(original->encoded());
        EXPECT_TRUE(rig.database->saveClipboardItem(record, original));
        for (const auto& row : rig.rows()) {
            if (row.content_hash == record.content_hash) return row;
        }
        ADD_FAILURE() << "not stored";
        return record;
    }
    storage::NativeClipboardHistoryRecord textRow(std::string text, std::string hash = std::string(64, 'a')) {
        storage::NativeClipboardHistoryRecord r;
        r.content_hash = std::move(hash);
        r.content_type = "text";
        r.preview = "preview";
        r.text = std::move(text);
        return store(r);
    }
    storage::NativeClipboardHistoryRecord filesRow(const std::vector<protocol::ClipboardFileEntry>& entries) {
        storage::NativeClipboardHistoryRecord r;
        r.content_hash = std::string(64, 'f');
        r.content_type = "files";
        r.preview = "files";
        r.file_entries_json = encodeFileEntries(entries);
        return store(r);
    }
    static protocol::ClipboardFileEntry entry(std::optional<fs::path> path, std::optional<std::string> fileId = {}) {
        protocol::ClipboardFileEntry e;
        e.name = path ? path->filename().string() : "unnamed";
        if (path) e.path = path->string();
        e.fileId = std::move(fileId);
        return e;
    }

    static NativeTypedOperation restore(const storage::NativeClipboardHistoryRecord& row, const std::string& mode) {
        return {NativeTypedOperation::RestoreClipboard{*row.id, *row.nativeVersion(), mode}};
    }
    static NativeTypedOperation pin(const storage::NativeClipboardHistoryRecord& row, bool pinned) {
        return {NativeTypedOperation::PinClipboard{*row.id, *row.nativeVersion(), pinned}};
    }

    // Runs a prepared effect inside a fresh fence.
    void run(const operations::NativePreparedOperation& prepared) {
        auto fence = operations::NativeEffectFence::create(rig.scheduler, [] {});
        const auto result = prepared.start(*fence, nullptr);
        EXPECT_EQ(result.kind, authority::NativeOperationEffectResult::Kind::succeeded);
        EXPECT_FALSE(result.reference);
        fence->close();
    }

    template <typename E>
    static std::optional<E> errorOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const core::NativeFailure<E>& failure) {
            return failure.error();
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another error: " << other.what();
        }
        return std::nullopt;
    }

    ClipboardRig rig;
    fs::path root;
    files::GrantedRoots roots;
    std::string revision = "rev-1";
    std::map<std::string, fs::path> registered;
};

TEST_F(NativeClipboardTyped, OnlyRestoreAndPinArePreparedHere) {
    const NativeTypedOperation set{NativeTypedOperation::SetClipboard{"text"}};
    EXPECT_EQ(errorOf<storage::NativeDispatchError>([&] { NativeClipboardHistory::prepare(set, io()); }),
              storage::NativeDispatchError::invalidArguments);
}

TEST_F(NativeClipboardTyped, TextRestoresInOneWriteWithinTheSizeLimit) {
    rig.pasteboard->setText("before");
    rig.pasteboard->writes.clear();
    const auto row = textRow(std::string(5'000'000, 't'));
    run(NativeClipboardHistory::prepare(restore(row, "text"), io()));
    ASSERT_EQ(rig.pasteboard->writes.size(), 1u);  // no emptying step
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8")->size(), 5'000'000u);

    const auto big = textRow(std::string(5'000'001, 't'), std::string(64, 'b'));
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(big, "text"), io()); }),
              NativeClipboardError::unsupported);
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(row, "richText"), io()); }),
              NativeClipboardError::unsupported);

    auto stale = NativeTypedOperation{NativeTypedOperation::RestoreClipboard{*row.id, std::string(64, '0'), "text"}};
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(stale, io()); }),
              NativeClipboardError::changed);
}

TEST_F(NativeClipboardTyped, RichTextCarriesItsHtmlAndBothCountTowardTheLimit) {
    storage::NativeClipboardHistoryRecord r;
    r.content_hash = std::string(64, 'r');
    r.content_type = "richDocument";
    r.preview = "rich";
    r.text = "rich";
    r.html_text = "<b>rich</b>";
    const auto row = store(r);
    run(NativeClipboardHistory::prepare(restore(row, "richText"), io()));
    EXPECT_EQ(rig.pasteboard->current("text/html"), "<b>rich</b>");
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8"), "rich");

    r.content_hash = std::string(64, 's');
    r.text = std::string(3'000'000, 'x');
    r.html_text = std::string(2'000'001, 'y');
    const auto large = store(r);
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(large, "richText"), io()); }),
              NativeClipboardError::unsupported);
}

TEST_F(NativeClipboardTyped, FilesRestoreTheirLaunchPathsInEntryOrder) {
    const auto b = root / "b.txt";
    const auto a = root / "sub" / "a.txt";
    vantorel::testing::writeText(b, "b");
    vantorel::testing::writeText(a, "a");
    registered["id-a"] = a;
    const auto row = filesRow({entry(b), entry(a, "id-a")});
    rig.pasteboard->setText("before");
    rig.pasteboard->writes.clear();
    run(NativeClipboardHistory::prepare(restore(row, "files"), io()));
    ASSERT_EQ(rig.pasteboard->writes.size(), 1u);
    EXPECT_EQ(rig.pasteboard->fileURLs(), (std::vector<fs::path>{b, a}));

    // A grant added or withdrawn after preparation: refused inside the fence, nothing written.
    const auto prepared = NativeClipboardHistory::prepare(restore(row, "files"), io());
    revision = "rev-2";
    rig.pasteboard->setText("kept");
    rig.pasteboard->writes.clear();
    EXPECT_EQ(errorOf<files::NativeFileError>([&] { run(prepared); }), files::NativeFileError::permission);
    EXPECT_TRUE(rig.pasteboard->writes.empty());
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8"), "kept");
}

TEST_F(NativeClipboardTyped, AFolderPutInPlaceOfTheGrantedOneIsNotRestoredFrom) {
    const auto file = root / "a.txt";
    vantorel::testing::writeText(file, "a");
    const auto row = filesRow({entry(file)});
    const auto replace = [&] {
        fs::rename(root, rig.dir.path() / "away");
        vantorel::testing::writeText(file, "a");
    };
    // After preparation, under the same grant revision: refused inside the fence, nothing written.
    const auto prepared = NativeClipboardHistory::prepare(restore(row, "files"), io());
    replace();
    rig.pasteboard->setText("kept");
    rig.pasteboard->writes.clear();
    EXPECT_EQ(errorOf<files::NativeFileError>([&] { run(prepared); }), files::NativeFileError::permission);
    EXPECT_TRUE(rig.pasteboard->writes.empty());
    // Before preparation.
    EXPECT_EQ(errorOf<files::NativeFileError>([&] { NativeClipboardHistory::prepare(restore(row, "files"), io()); }),
              files::NativeFileError::permission);
}

TEST_F(NativeClipboardTyped, FileEntriesThatCannotBeFollowed) {
    const auto inside = root / "in.txt";
    vantorel::testing::writeText(inside, "x");
    const auto outside = rig.file("out.txt");

    const auto none = filesRow({entry(std::nullopt)});
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(none, "files"), io()); }),
              NativeClipboardError::unavailable);

    registered["moved"] = root / "elsewhere.txt";
    rig.database->dbQueue().write([](storage::Database& db) { db.execute("DELETE FROM clipboard_items"); });
    const auto elsewhere = filesRow({entry(inside, "moved")});
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(elsewhere, "files"), io()); }),
              NativeClipboardError::changed);

    rig.database->dbQueue().write([](storage::Database& db) { db.execute("DELETE FROM clipboard_items"); });
    const auto outsideRow = filesRow({entry(outside)});
    EXPECT_EQ(errorOf<files::NativeFileError>([&] { NativeClipboardHistory::prepare(restore(outsideRow, "files"), io()); }),
              files::NativeFileError::permission);
}

TEST_F(NativeClipboardTyped, AHundredEntriesArePreparedNotMore) {
    std::vector<protocol::ClipboardFileEntry> entries;
    for (int i = 0; i < 101; ++i) {
        const auto path = root / ("f" + std::to_string(i) + ".txt");
        vantorel::testing::writeText(path, "x");
        entries.push_back(entry(path));
    }
    const auto tooMany = filesRow(entries);
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(tooMany, "files"), io()); }),
              NativeClipboardError::unsupported);
    rig.database->dbQueue().write([](storage::Database& db) { db.execute("DELETE FROM clipboard_items"); });
    entries.pop_back();
    const auto hundred = filesRow(entries);
    run(NativeClipboardHistory::prepare(restore(hundred, "files"), io()));
    EXPECT_EQ(rig.pasteboard->fileURLs().size(), 100u);
}

TEST_F(NativeClipboardTyped, OriginalRestoresExactlyAndNoticesAChangedPayload) {
    storage::NativeClipboardOriginal original;
    original.items = {{{"public.utf8-plain-text", "orig"}, {"public.png", pngBytes(2, 2)}}};
    storage::NativeClipboardHistoryRecord r;
    r.content_type = "image";
    r.preview = "orig";
    r.text = "orig";
    const auto row = store(r, original);
    ASSERT_TRUE(row.original_payload_digest);
    run(NativeClipboardHistory::prepare(restore(row, "original"), io()));
    EXPECT_EQ(rig.pasteboard->writes.back(),
              (platform::PasteboardContent{{{"image/png", pngBytes(2, 2)}, {"text/plain;charset=utf-8", "orig"}}}));

    const auto prepared = NativeClipboardHistory::prepare(restore(row, "original"), io());
    rig.database->dbQueue().write([](storage::Database& db) { db.execute("UPDATE clipboard_originals SET data = x'00'"); });
    rig.pasteboard->writes.clear();
    EXPECT_EQ(errorOf<storage::NativeClipboardOriginalError>([&] { run(prepared); }),
              storage::NativeClipboardOriginalError::corrupt);
    EXPECT_TRUE(rig.pasteboard->writes.empty());
}

TEST_F(NativeClipboardTyped, SensitiveItemsAreNeitherRestoredNorPinned) {
    const auto row = textRow("ordinary words");
    rig.database->dbQueue().write([&](storage::Database& db) {
        db.execute("UPDATE clipboard_items SET text = 'the API_KEY is 123' WHERE id = ?", {*row.id});
    });
    const auto flagged = *rig.database->getClipboardItem(*row.id);
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(restore(flagged, "text"), io()); }),
              NativeClipboardError::sensitive);
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(pin(flagged, true), io()); }),
              NativeClipboardError::sensitive);
}

TEST_F(NativeClipboardTyped, PinChecksTheVersionAgainInsideTheFence) {
    const auto row = textRow("pin me please");
    run(NativeClipboardHistory::prepare(pin(row, true), io()));
    EXPECT_TRUE(rig.database->getClipboardItem(*row.id)->pinned);

    // The old version is stale now.
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { NativeClipboardHistory::prepare(pin(row, false), io()); }),
              NativeClipboardError::changed);

    const auto pinned = *rig.database->getClipboardItem(*row.id);
    const auto prepared = NativeClipboardHistory::prepare(pin(pinned, false), io());
    rig.database->pinClipboardItem(*row.id, false);
    rig.database->pinClipboardItem(*row.id, true);  // same state, but the check runs on the row as it is
    run(prepared);
    EXPECT_FALSE(rig.database->getClipboardItem(*row.id)->pinned);

    const auto again = NativeClipboardHistory::prepare(pin(*rig.database->getClipboardItem(*row.id), true), io());
    rig.database->pinClipboardItem(*row.id, true);  // changes the version
    EXPECT_EQ(errorOf<NativeClipboardError>([&] { run(again); }), NativeClipboardError::changed);
}

TEST_F(NativeClipboardTyped, AClosedFenceRunsNothing) {
    const auto row = textRow("fenced");
    const auto prepared = NativeClipboardHistory::prepare(restore(row, "text"), io());
    auto fence = operations::NativeEffectFence::create(rig.scheduler, [] {});
    fence->close();
    rig.pasteboard->writes.clear();
    EXPECT_EQ(errorOf<storage::NativeDispatchError>([&] { prepared.start(*fence, nullptr); }),
              storage::NativeDispatchError::invalidCommand);
    EXPECT_TRUE(rig.pasteboard->writes.empty());
}

}  // namespace
}  // namespace vantorel::clipboard::testing
