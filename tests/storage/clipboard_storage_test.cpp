#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest.h"
#include "core/log.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::storage;

namespace {

// Stand-ins for the clipboard area's detectors: one marker word each.
ClipboardContentChecks fakeChecks() {
    return {
        [](const NativeClipboardHistoryRecord& item) {
            return (item.text && item.text->find("password") != std::string::npos) ||
                   (item.html_text && item.html_text->find("password") != std::string::npos);
        },
        [](const NativeClipboardOriginal& original) {
            for (const auto& item : original.items) {
                for (const auto& [type, data] : item) {
                    if (data.find("PRIVATE KEY") != std::string::npos) return true;
                }
            }
            return false;
        },
    };
}

NativeClipboardOriginal payload(const std::string& text) {
    NativeClipboardOriginal o;
    o.items.push_back({{"public.utf8-plain-text", text}, {"public.png", std::string("\x89PNG\0\xff", 6)}});
    return o;
}

class ClipboardStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalDatabase::open(dir.path() / "data", clock);
        store->setClipboardContentChecks(fakeChecks());
    }

    NativeClipboardHistoryRecord item(const std::string& hash, int64_t lastUsed, bool pinned = false) {
        NativeClipboardHistoryRecord r;
        r.content_hash = hash;
        r.content_type = "plainText";
        r.preview = "preview " + hash;
        r.text = "text " + hash;
        r.created_at = lastUsed;
        r.last_used_at = lastUsed;
        r.pinned = pinned;
        return r;
    }

    // Saves an item whose hash is its original's digest.
    int64_t saveWithOriginal(const std::string& text, int64_t lastUsed) {
        const auto original = payload(text);
        auto r = item(NativeClipboardOriginal::digest(original.encoded()), lastUsed);
        EXPECT_TRUE(store->saveClipboardItem(r, original));
        return *idOf(r.content_hash);
    }

    std::optional<int64_t> idOf(const std::string& hash) {
        auto row = store->dbQueue().queryOne("SELECT id FROM clipboard_items WHERE content_hash = ?", {hash});
        if (!row) return std::nullopt;
        return row->integer("id");
    }

    int64_t count(const char* table) {
        return store->dbQueue().queryOne(std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n");
    }

    vantorel::testing::TempDir dir;
    core::ManualClock clock;
    std::unique_ptr<LocalDatabase> store;
};

TEST_F(ClipboardStorageTest, SavingKnownContentOnlyMovesItsLastUse) {
    auto first = item("a", 1000);
    first.html_text = "<b>a</b>";
    first.source_app = "Editor";
    first.original_payload_digest = "caller's digest is ignored";
    ASSERT_TRUE(store->saveClipboardItem(first, std::nullopt));
    ASSERT_TRUE(store->saveClipboardItem(item("b", 2000), std::nullopt));
    const int64_t id = *idOf("a");
    store->pinClipboardItem(id, true);
    store->pinClipboardItem(id, false);

    auto again = item("a", 3000);
    again.text = "different text";
    again.created_at = 2999;
    again.pinned = true;
    ASSERT_TRUE(store->saveClipboardItem(again, std::nullopt));

    const auto stored = store->getClipboardItem(id);
    ASSERT_TRUE(stored);
    auto expected = first;
    expected.id = id;
    expected.last_used_at = 3000;
    expected.original_payload_digest.reset();
    EXPECT_EQ(*stored, expected);
    const auto history = store->getClipboardHistory(50);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].content_hash, "a");
}

TEST_F(ClipboardStorageTest, RefusedItemsLogOneFixedLineAndChangeNothing) {
    ASSERT_TRUE(store->saveClipboardItem(item("a", 1000), std::nullopt));
    const auto before = store->getClipboardItem(*idOf("a"));

    auto secret = item("a", 5000);  // same content hash: not even last use may move
    secret.text = "my password is hunter2";
    auto secretHtml = item("c", 5000);
    secretHtml.text.reset();
    secretHtml.html_text = "<p>password</p>";
    auto withKey = payload("-----BEGIN PRIVATE KEY-----");
    auto keyItem = item(NativeClipboardOriginal::digest(withKey.encoded()), 5000);
    auto mismatched = item("not the digest", 5000);

    struct Case {
        const char* name;
        NativeClipboardHistoryRecord record;
        std::optional<NativeClipboardOriginal> original;
    };
    const Case cases[] = {
        {"sensitive text", secret, std::nullopt},
        {"sensitive html", secretHtml, std::nullopt},
        {"credentials in the original", keyItem, withKey},
        {"original not matching the hash", mismatched, payload("x")},
        {"invalid original", item("d", 5000), NativeClipboardOriginal{1, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::LogCapture logs;
        EXPECT_FALSE(store->saveClipboardItem(c.record, c.original));
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[LocalDatabase] Clipboard history publication failed"}));
    }
    EXPECT_EQ(count("clipboard_items"), 1);
    EXPECT_EQ(count("clipboard_originals"), 0);
    EXPECT_EQ(store->getClipboardItem(*idOf("a")), before);
}

TEST_F(ClipboardStorageTest, WithoutInstalledChecksNothingIsStored) {
    auto bare = LocalDatabase::open(dir.path() / "other", clock);
    core::LogCapture logs;
    EXPECT_FALSE(bare->saveClipboardItem(item("a", 1), std::nullopt));
    EXPECT_TRUE(logs.contains("[LocalDatabase] Clipboard history publication failed"));
    EXPECT_TRUE(bare->getClipboardHistory(50).empty());
}

TEST_F(ClipboardStorageTest, TrimKeepsPinnedAndTheMostRecentlyUsed) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->saveClipboardItem(item("p" + std::to_string(i), i, true), {}));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(store->saveClipboardItem(item("u" + std::to_string(i), 100 + i), {}));
    const int64_t oldest = *idOf("u0");
    store->dbQueue().execute(
        "INSERT INTO clipboard_originals (item_id, digest, data) VALUES (?, 'd', x'01')", {oldest});

    store->trimClipboardHistory(50);
    EXPECT_EQ(count("clipboard_items"), 53);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(idOf("p" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(idOf("u" + std::to_string(i))) << i;
    for (int i = 10; i < 60; ++i) EXPECT_TRUE(idOf("u" + std::to_string(i))) << i;
    EXPECT_EQ(count("clipboard_originals"), 0);  // went with its item

    // A negative count is refused and deletes nothing; a huge one keeps everything.
    core::LogCapture logs;
    store->trimClipboardHistory(-5);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"[LocalDatabase] Error trimming clipboard history: invalid keep count -5"}));
    store->trimClipboardHistory(INT64_MAX);
    EXPECT_EQ(count("clipboard_items"), 53);
    store->trimClipboardHistory(0);
    EXPECT_EQ(count("clipboard_items"), 3);
}

TEST_F(ClipboardStorageTest, HistoryListsPinnedFirstAndClampsTheLimit) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(store->saveClipboardItem(item("p" + std::to_string(i), 10 + i, true), {}));
    ASSERT_TRUE(store->saveClipboardItem(item("newest", 1000), {}));

    auto five = store->getClipboardHistory(5);
    std::vector<std::string> hashes;
    for (const auto& r : five) hashes.push_back(r.content_hash);
    EXPECT_EQ(hashes, (std::vector<std::string>{"p6", "p5", "p4", "p3", "p2"}));

    EXPECT_EQ(store->getClipboardHistory(INT64_MAX).size(), 8u);
    EXPECT_EQ(store->getClipboardHistory(0).size(), 0u);
    EXPECT_EQ(store->getClipboardHistory(-1).size(), 0u);
}

TEST_F(ClipboardStorageTest, PinningPlainAndConfirmed) {
    ASSERT_TRUE(store->saveClipboardItem(item("a", 1), {}));
    const int64_t id = *idOf("a");
    core::LogCapture logs;
    EXPECT_FALSE(store->pinClipboardItem(999, true));  // no row: nothing, no line, and told so
    EXPECT_TRUE(logs.lines().empty());

    const auto seen = store->getClipboardItem(id)->nativeVersion();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(store->pinClipboardItem(id, true));  // another pin changes the version
    try {
        store->pinClipboardItemConfirmed(id, *seen, false);
        ADD_FAILURE() << "stale version accepted";
    } catch (const NativeClipboardFailure& e) {
        EXPECT_EQ(e.error(), NativeClipboardError::changed);
    }
    EXPECT_TRUE(store->getClipboardItem(id)->pinned);

    const auto current = *store->getClipboardItem(id)->nativeVersion();
    EXPECT_TRUE(store->pinClipboardItemConfirmed(id, current, false));
    EXPECT_FALSE(store->getClipboardItem(id)->pinned);
    EXPECT_EQ(store->getClipboardItem(id)->nativeVersion(), seen);  // unpinned again: same version

    EXPECT_THROW(store->pinClipboardItemConfirmed(999, current, true), NativeClipboardFailure);
}

TEST_F(ClipboardStorageTest, ConfirmedDeleteTakesTheOriginalAlong) {
    const int64_t id = saveWithOriginal("hello", 1);
    EXPECT_EQ(count("clipboard_originals"), 1);
    EXPECT_FALSE(store->deleteClipboardItemConfirmed(id + 100));
    EXPECT_TRUE(store->deleteClipboardItemConfirmed(id));
    EXPECT_FALSE(store->getClipboardItem(id));
    EXPECT_EQ(count("clipboard_originals"), 0);
}

TEST_F(ClipboardStorageTest, OriginalIsStoredAndReadBack) {
    const auto original = payload("hello / world");
    const int64_t id = saveWithOriginal("hello / world", 1);
    const auto stored = *store->getClipboardItem(id);
    const std::string digest = NativeClipboardOriginal::digest(original.encoded());
    EXPECT_EQ(stored.original_payload_digest, digest);
    EXPECT_EQ(stored.content_hash, digest);
    EXPECT_EQ(store->clipboardOriginal(id, digest), original);

    // Saving the same content again keeps the version and the single original.
    const auto version = stored.nativeVersion();
    auto again = item(digest, 50);
    EXPECT_TRUE(store->saveClipboardItem(again, original));
    EXPECT_EQ(store->getClipboardItem(id)->nativeVersion(), version);
    EXPECT_EQ(store->getClipboardItem(id)->last_used_at, 50);
    EXPECT_EQ(count("clipboard_originals"), 1);

    for (const char* wrong : {"", "0000000000000000000000000000000000000000000000000000000000000000"}) {
        try {
            store->clipboardOriginal(id, wrong);
            ADD_FAILURE() << "wrong digest accepted";
        } catch (const NativeClipboardOriginalFailure& e) {
            EXPECT_EQ(e.error(), NativeClipboardOriginalError::corrupt);
        }
    }
    EXPECT_THROW(store->clipboardOriginal(id + 1, digest), NativeClipboardOriginalFailure);
}

TEST_F(ClipboardStorageTest, TamperedStoredOriginalIsCorrupt) {
    const int64_t id = saveWithOriginal("hello", 1);
    const std::string digest = *store->getClipboardItem(id)->original_payload_digest;
    struct Case {
        const char* name;
        SqlValue data;
    };
    const std::string canonical = payload("hello").encoded();
    std::string spaced = canonical;
    spaced.insert(1, " ");
    const Case cases[] = {
        {"other bytes", Blob{"{}"}},
        {"text instead of bytes", canonical},
        {"re-spaced bytes with their own digest", Blob{spaced}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ownDigest = std::string(c.name).find("own digest") != std::string::npos;
        const std::string rowDigest = ownDigest ? NativeClipboardOriginal::digest(spaced) : digest;
        store->dbQueue().execute("UPDATE clipboard_originals SET data = ?, digest = ? WHERE item_id = ?",
                                 {c.data, rowDigest, id});
        try {
            store->clipboardOriginal(id, rowDigest);
            ADD_FAILURE() << "accepted";
        } catch (const NativeClipboardOriginalFailure& e) {
            EXPECT_EQ(e.error(), NativeClipboardOriginalError::corrupt);
        }
    }
}

TEST(NativeClipboardOriginalStoreBudget, BudgetLimitsWhatIsStored) {
    vantorel::testing::TempDir dir;
    core::ManualClock clock;
    auto store = LocalDatabase::open(dir.path(), clock);
    auto& db = store->dbQueue();
    const auto checks = fakeChecks();
    const auto a = payload("aaaa");
    const auto b = payload("bbbb");
    const auto size = static_cast<int64_t>(a.encoded().size());
    NativeClipboardHistoryRecord ia, ib;
    ia.content_hash = NativeClipboardOriginal::digest(a.encoded());
    ib.content_hash = NativeClipboardOriginal::digest(b.encoded());
    for (auto* r : {&ia, &ib}) {
        r->content_type = "image";
        r->preview = "p";
    }

    for (int64_t budget : {int64_t{0}, int64_t{100'000'001}, int64_t{-1}}) {
        try {
            db.write([&](Database& tx) { NativeClipboardOriginalStore::save(tx, ia, a, budget, checks); });
            ADD_FAILURE() << budget;
        } catch (const NativeClipboardOriginalFailure& e) {
            EXPECT_EQ(e.error(), NativeClipboardOriginalError::limit);
        }
    }
    EXPECT_TRUE(db.write([&](Database& tx) { return NativeClipboardOriginalStore::save(tx, ia, a, 100'000'000, checks); }));
    // The other item's original already fills the budget: the row is stored without one.
    EXPECT_FALSE(db.write([&](Database& tx) { return NativeClipboardOriginalStore::save(tx, ib, b, size, checks); }));
    auto storedB = db.read([&](Database& tx) {
        return fetchRecords<NativeClipboardHistoryRecord>(tx, "SELECT * FROM clipboard_items WHERE content_hash = ?",
                                                          {ib.content_hash});
    });
    ASSERT_EQ(storedB.size(), 1u);
    EXPECT_FALSE(storedB[0].original_payload_digest);
    // A row that already has its original keeps it when the budget is now too small.
    EXPECT_TRUE(db.write([&](Database& tx) { return NativeClipboardOriginalStore::save(tx, ia, a, 1, checks); }));
    // Just enough room for both.
    EXPECT_TRUE(
        db.write([&](Database& tx) { return NativeClipboardOriginalStore::save(tx, ib, b, 2 * size, checks); }));
    EXPECT_EQ(db.queryOne("SELECT COUNT(*) AS n FROM clipboard_originals")->integer("n"), 2);
}

TEST(NativeClipboardOriginalStoreMigration, RunsAgainWithoutHarm) {
    auto db = Database::open(":memory:");
    LocalDatabase::migrator().migrate(*db);
    NativeClipboardOriginalStore::migrate(*db);
    const auto columns = db->columnNames("clipboard_items");
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "original_payload_digest"), 1);
}

// ---- the payload's canonical form ----

TEST(NativeClipboardOriginalForm, CanonicalSerialisation) {
    NativeClipboardOriginal o;
    o.items.push_back({{"public.png", std::string("\xfb\xff", 2)}, {"public.html", "<b>"}});
    o.items.push_back({{"public.utf8-plain-text", "hi"}});
    const std::string expected =
        R"({"items":[{"public.html":"PGI+","public.png":"+/8="},{"public.utf8-plain-text":"aGk="}],"schemaVersion":1})";
    EXPECT_EQ(o.encoded(), expected);
    EXPECT_EQ(NativeClipboardOriginal::digest(expected), core::sha256Hex(expected));
    EXPECT_EQ(NativeClipboardOriginal::decode(expected, NativeClipboardOriginal::digest(expected)), o);
}

TEST(NativeClipboardOriginalForm, DecodeRefusesNonCanonicalOrOversizedBytes) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"whitespace", R"({"items": [{"public.html":"PGI+"}],"schemaVersion":1})"},
        {"key order", R"({"schemaVersion":1,"items":[{"public.html":"PGI+"}]})"},
        {"escaped solidus", R"({"items":[{"public.png":"+\/8="}],"schemaVersion":1})"},
        {"type given twice", R"({"items":[{"public.html":"PGI+","public.html":"PGI+"}],"schemaVersion":1})"},
        {"oversized", std::string(7'000'001, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            NativeClipboardOriginal::decode(c.bytes, NativeClipboardOriginal::digest(c.bytes));
            ADD_FAILURE() << "accepted";
        } catch (const NativeClipboardOriginalFailure& e) {
            EXPECT_EQ(e.error(), NativeClipboardOriginalError::corrupt);
        }
    }
    for (const std::string notPayload : {"not json", R"([{"public.html":"PGI+"}])", R"({"items":{},"schemaVersion":1})",
                                         R"({"items":[{"public.html":1}],"schemaVersion":1})",
                                         R"({"items":[{"public.html":"not base64!"}],"schemaVersion":1})",
                                         R"({"items":[{"public.html":"PGI+"}],"schemaVersion":1.0})"}) {
        EXPECT_THROW(NativeClipboardOriginal::decode(notPayload, NativeClipboardOriginal::digest(notPayload)),
                     NativeClipboardOriginalDecodingError)
            << notPayload;
    }
    const std::string badType = R"({"items":[{"public.jpeg":"AA=="}],"schemaVersion":1})";
    try {
        NativeClipboardOriginal::decode(badType, NativeClipboardOriginal::digest(badType));
        ADD_FAILURE() << "accepted";
    } catch (const NativeClipboardOriginalFailure& e) {
        EXPECT_EQ(e.error(), NativeClipboardOriginalError::unsupported);
    }
}

TEST(NativeClipboardOriginalForm, ValidationLimits) {
    struct Case {
        const char* name;
        NativeClipboardOriginal payload;
        std::optional<NativeClipboardOriginalError> error;
    };
    NativeClipboardOriginal many;
    many.items.assign(101, {{"public.rtf", "x"}});
    NativeClipboardOriginal hundred;
    hundred.items.assign(100, {{"public.rtf", "x"}});
    NativeClipboardOriginal atLimit;
    atLimit.items = {{{"public.tiff", std::string(4'999'999, 'a')}}, {{"com.adobe.pdf", "b"}}};
    NativeClipboardOriginal overLimit = atLimit;
    overLimit.items[1]["com.adobe.pdf"] = "bb";
    const Case cases[] = {
        {"schema 2", NativeClipboardOriginal{2, {{{"public.rtf", "x"}}}}, NativeClipboardOriginalError::unsupported},
        {"no items", NativeClipboardOriginal{1, {}}, NativeClipboardOriginalError::unsupported},
        {"101 items", many, NativeClipboardOriginalError::unsupported},
        {"100 items", hundred, std::nullopt},
        {"empty item", NativeClipboardOriginal{1, {{}}}, NativeClipboardOriginalError::unsupported},
        {"foreign type", NativeClipboardOriginal{1, {{{"public.file-url", "x"}}}},
         NativeClipboardOriginalError::unsupported},
        {"5,000,000 bytes", atLimit, std::nullopt},
        {"5,000,001 bytes", overLimit, NativeClipboardOriginalError::limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.payload.validate();
            EXPECT_FALSE(c.error);
        } catch (const NativeClipboardOriginalFailure& e) {
            ASSERT_TRUE(c.error);
            EXPECT_EQ(e.error(), *c.error);
        }
    }
}

// ---- the history record's version ----

TEST(NativeClipboardHistoryVersion, GoldenDigestAndWhatItCovers) {
    NativeClipboardHistoryRecord r;
    r.id = 12;
    r.content_hash = "h";
    r.content_type = "richDocument";
    r.preview = "p";
    r.text = "a/b \"q\"\n";
    r.file_entries_json = R"([{"path":"/x"}])";
    const std::string json =
        R"({"files":"[{\"path\":\"\/x\"}]","filesPresent":"true","hash":"h","html":"","htmlPresent":"false",)"
        R"("id":"12","pinned":"false","text":"a\/b \"q\"\n","textPresent":"true","type":"richDocument"})";
    EXPECT_EQ(r.nativeVersion(), core::sha256Hex(json));

    auto same = r;
    same.preview = "other";
    same.source_app = "App";
    same.source_bundle_id = "com.app";
    same.created_at = 5;
    same.last_used_at = 6;
    EXPECT_EQ(same.nativeVersion(), r.nativeVersion());

    struct Change {
        const char* name;
        std::function<void(NativeClipboardHistoryRecord&)> apply;
    };
    const Change changes[] = {
        {"pinned", [](auto& x) { x.pinned = true; }},
        {"original digest", [](auto& x) { x.original_payload_digest = "d"; }},
        {"empty html present", [](auto& x) { x.html_text = ""; }},
        {"text absent", [](auto& x) { x.text.reset(); }},
        {"hash", [](auto& x) { x.content_hash = "g"; }},
        {"type", [](auto& x) { x.content_type = "plainText"; }},
        {"id", [](auto& x) { x.id = 13; }},
    };
    for (const auto& c : changes) {
        auto changed = r;
        c.apply(changed);
        EXPECT_NE(changed.nativeVersion(), r.nativeVersion()) << c.name;
    }
    // Every optional present: the original's digest sorts between the id and the pin.
    auto full = r;
    full.html_text = "<a href=\"/p\">";
    full.original_payload_digest = "d/1";
    full.pinned = true;
    const std::string fullJson =
        R"({"files":"[{\"path\":\"\/x\"}]","filesPresent":"true","hash":"h","html":"<a href=\"\/p\">",)"
        R"("htmlPresent":"true","id":"12","originalDigest":"d\/1","pinned":"true","text":"a\/b \"q\"\n",)"
        R"("textPresent":"true","type":"richDocument"})";
    EXPECT_EQ(full.nativeVersion(), core::sha256Hex(fullJson));

    for (std::optional<int64_t> id : {std::optional<int64_t>{}, std::optional<int64_t>{0}, std::optional<int64_t>{-3}}) {
        auto unsaved = r;
        unsaved.id = id;
        EXPECT_FALSE(unsaved.nativeVersion());
    }
}

}  // namespace
