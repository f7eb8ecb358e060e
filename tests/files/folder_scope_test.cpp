// Request scopes: the strict "fileScope" form and its fingerprint, matching the selected grants
// against the journal, and file work only under current grants.
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "grants_fixture.h"

namespace vantorel::testing {
namespace {

using files::NativeFileScope;
using files::NativeFolderGrantError;
using files::NativeFolderGrantSelection;
using files::NativeFolderScope;

core::Expected<NativeFileScope, NativeFolderGrantError> decode(const nlohmann::json& object) {
    const std::string text = object.dump();
    auto document = core::json::parseObject(text, {65'536, 16});
    EXPECT_TRUE(document);
    return NativeFileScope::decodeObject(document->root());
}

nlohmann::json scopeJson(const std::vector<NativeFolderGrantSelection>& folders) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : folders) list.push_back({{"id", f.id}, {"revision", f.revision}});
    return {{"version", 1}, {"fingerprint", NativeFileScope::digest(folders)}, {"folders", list}};
}

NativeFolderGrantSelection fresh() { return {core::uuidLower(), core::uuidLower()}; }

TEST(FileScope, TheFingerprintIsOverSortedLinesAndTheFormIsExact) {
    const NativeFolderGrantSelection a{"00000000-0000-4000-8000-000000000001", "10000000-0000-4000-8000-000000000001"};
    const NativeFolderGrantSelection b{"00000000-0000-4000-8000-000000000002", "20000000-0000-4000-8000-000000000002"};
    EXPECT_EQ(NativeFileScope::digest({b, a}),
              core::sha256Hex("vantorel-folder-scope:v1\n" + a.id + ":" + a.revision + "\n" + b.id + ":" + b.revision));
    EXPECT_EQ(NativeFileScope::digest({a, b}), NativeFileScope::digest({b, a}));
    EXPECT_TRUE(decode(scopeJson({b, a})));

    auto upperFingerprint = scopeJson({a});
    std::string fp = upperFingerprint["fingerprint"];
    for (char& c : fp) c = char(std::toupper(static_cast<unsigned char>(c)));
    upperFingerprint["fingerprint"] = fp;
    auto upperId = NativeFolderGrantSelection{"00000000-0000-4000-8000-00000000000A", a.revision};
    std::vector<NativeFolderGrantSelection> many;
    for (int i = 0; i < 513; ++i) many.push_back(fresh());
    std::vector<NativeFolderGrantSelection> full(many.begin(), many.begin() + 512);
    auto thirdKey = scopeJson({a});
    thirdKey["folders"][0]["name"] = "x";
    auto versionText = scopeJson({a});
    versionText["version"] = "1";
    auto extraKey = scopeJson({a});
    extraKey["extra"] = true;
    auto twice = scopeJson({a, a});
    auto braces = scopeJson({{"{" + a.id + "}", a.revision}});
    const std::vector<std::pair<const char*, nlohmann::json>> refused = {
        {"upper-case fingerprint", upperFingerprint},
        {"upper-case id", scopeJson({upperId})},
        {"no folders", scopeJson({})},
        {"513 folders", scopeJson(many)},
        {"a third key", thirdKey},
        {"version as text", versionText},
        {"an extra key", extraKey},
        {"one id twice", twice},
        {"braces", braces},
    };
    for (const auto& [what, json] : refused) {
        const auto result = decode(json);
        EXPECT_FALSE(result) << what;
        if (!result) {
            EXPECT_EQ(result.error(), NativeFolderGrantError::invalid) << what;
        }
    }
    EXPECT_TRUE(decode(scopeJson(full)));
}

class FolderScope : public GrantedFolders {
protected:
    void SetUp() override {
        for (auto* folder : {&a, &b, &c}) manager->saveBookmark(*folder);
        sa = selectionOf(a);
        sb = selectionOf(b);
        sc = selectionOf(c);
    }

    fs::path a = tree.folder("A");
    fs::path b = tree.folder("B");
    fs::path c = tree.folder("C");
    NativeFolderGrantSelection sa, sb, sc;
};

TEST_F(FolderScope, OpensOnlyTheSelectedFoldersInBookmarkOrder) {
    auto scope = NativeFolderScope::make(context(), scopeOf({sc, sa}));
    ASSERT_TRUE(scope);
    EXPECT_EQ((*scope)->roots(), (std::vector<fs::path>{a, c}));
    auto ran = (*scope)->withCurrent([] { return 3; });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 3);
    EXPECT_EQ((*scope)->fingerprint(), NativeFileScope::digest({sa, sc}));
}

TEST_F(FolderScope, GrantsTheControlPlaneWasNotToldOfAreExpired) {
    const auto d = tree.folder("D");
    manager->saveBookmark(d);  // granted after the last catalogue: no identity yet
    auto listed = journal()->existingEntries(preferences->values[files::BookmarkManager::kBookmarksKey]).value();
    NativeFolderGrantSelection sd;
    for (const auto& [bookmark, entry] : listed) {
        if (!entry.identity) sd = {entry.id, entry.revision};
    }
    ASSERT_FALSE(sd.id.empty());
    EXPECT_EQ(NativeFolderScope::make(context(), scopeOf({sd})).error(), NativeFolderGrantError::expired);
    EXPECT_EQ(NativeFolderScope::make(context(), scopeOf({{sa.id, core::uuidLower()}})).error(),
              NativeFolderGrantError::expired);
    EXPECT_EQ(NativeFolderScope::make(context(), scopeOf({fresh()})).error(), NativeFolderGrantError::expired);
    selectionOf(d);  // now listed
    EXPECT_TRUE(NativeFolderScope::make(context(), scopeOf({sd, sa})));

    // A folder that cannot be opened: the opener's error, nothing built.
    fs::remove(d);
    EXPECT_EQ(NativeFolderScope::make(context(), scopeOf({sd})).error(), NativeFolderGrantError::unavailable);
}

TEST_F(FolderScope, AReplacedFolderEndsTheScopeAndIsNeverOpenedInItsPlace) {
    auto scope = NativeFolderScope::make(context(), scopeOf({sa, sb})).value();
    fs::rename(a, tree.path() / "A.old");
    fs::create_directory(a);
    bool called = false;
    EXPECT_EQ(scope->withCurrent([&] { called = true; }).error(), NativeFolderGrantError::expired);
    EXPECT_FALSE(called);
    EXPECT_EQ(scope->withCurrent([&] { called = true; }).error(), NativeFolderGrantError::expired);
    EXPECT_EQ(NativeFolderScope::make(context(), scopeOf({sa})).error(), NativeFolderGrantError::expired);
    // The journal's current revision does not open the folder that stands there now.
    NativeFolderGrantSelection current;
    const auto entries = journal()->existingEntries(preferences->values[files::BookmarkManager::kBookmarksKey]);
    for (const auto& [bookmark, entry] : entries.value()) {
        if (entry.id == sa.id) current = {entry.id, entry.revision};
    }
    EXPECT_EQ(NativeFolderScope::make(context(), scopeOf({current})).error(), NativeFolderGrantError::unavailable);
    // The granted folder back at its path: listed again under the same id, and a scope of it works.
    fs::remove(a);
    fs::rename(tree.path() / "A.old", a);
    const auto back = selectionOf(a);
    EXPECT_EQ(back.id, sa.id);
    EXPECT_TRUE(NativeFolderScope::make(context(), scopeOf({back, sb})));
}

TEST_F(FolderScope, AuthorizeRootAcceptsOnlyTheSelectedFolderAtItsPath) {
    auto scope = NativeFolderScope::make(context(), scopeOf({sa, sb})).value();
    core::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_DIRECTORY));
    core::UniqueFd fc(::open(c.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(scope->authorizeRoot(fa.get(), a.string()));
    EXPECT_EQ(scope->authorizeRoot(fc.get(), a.string()).error(), NativeFolderGrantError::expired);
    EXPECT_EQ(scope->authorizeRoot(fc.get(), c.string()).error(), NativeFolderGrantError::expired);
    EXPECT_EQ(scope->authorizeRoot(fa.get(), a.string() + "/").error(), NativeFolderGrantError::expired);
    auto inner = scope->withCurrent([&] { return scope->authorizeRoot(fa.get(), a.string()); });
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->error(), NativeFolderGrantError::busy);

    const auto roots = scope->checkedRoots();
    EXPECT_TRUE(roots.check(fa.get(), a.string()));
    EXPECT_EQ(roots.check(fc.get(), a.string()).error(), files::NativeFileAccessError(NativeFolderGrantError::expired));
    // Inside withCurrent the open roots are compared without entering it again.
    const auto inside = scope->checkedRootsInsideCurrent();
    auto within = scope->withCurrent([&] { return inside.check(fa.get(), a.string()); });
    ASSERT_TRUE(within);
    EXPECT_TRUE(*within);
    EXPECT_EQ(inside.check(fc.get(), a.string()).error(), files::NativeFileAccessError(NativeFolderGrantError::expired));
    scope.reset();
    EXPECT_EQ(roots.check(fa.get(), a.string()).error(), files::NativeFileAccessError(NativeFolderGrantError::expired));
    EXPECT_EQ(inside.check(fa.get(), a.string()).error(), files::NativeFileAccessError(NativeFolderGrantError::expired));
}

}  // namespace
}  // namespace vantorel::testing
