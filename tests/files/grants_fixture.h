#pragma once
// Granted folders in a temporary tree: a bookmark manager over preferences in memory with its
// journal in the tree, and the catalogue and scope steps a request takes.

#include <gtest/gtest.h>

#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_catalog.h"
#include "files/grants/native_folder_scope.h"
#include "files_test_support.h"

namespace vantorel::testing {

class GrantedFolders : public ::testing::Test {
protected:
    GrantedFolders()
        : manager(std::make_shared<files::BookmarkManager>(
              preferences, files::NativeFolderGrantJournal::provider(tree.path() / "grants"))) {}

    files::NativeFolderGrantContext context() {
        auto made = manager->folderGrantContext();
        EXPECT_TRUE(made);
        return made ? *made : files::NativeFolderGrantContext{};
    }
    std::unique_ptr<files::NativeFolderCatalog> catalog() {
        auto built = files::NativeFolderCatalog::build(context());
        EXPECT_TRUE(built) << (built ? "" : std::string(files::toString(built.error())));
        return built ? std::move(*built) : nullptr;
    }
    // The listed selection of a folder, from a fresh catalogue.
    files::NativeFolderGrantSelection selectionOf(const fs::path& folder) {
        auto listed = catalog();
        for (const auto& item : listed->result().folders.value()) {
            if (item.displayPath == folder.string()) return {item.id, item.revision};
        }
        ADD_FAILURE() << "not listed: " << folder;
        return {};
    }
    static files::NativeFileScope scopeOf(std::vector<files::NativeFolderGrantSelection> folders) {
        files::NativeFileScope scope;
        scope.folders = std::move(folders);
        scope.fingerprint = files::NativeFileScope::digest(scope.folders);
        return scope;
    }
    std::shared_ptr<files::NativeFolderGrantJournal> journal() const {
        return files::NativeFolderGrantJournal::open(tree.path() / "grants").value();
    }

    TempTree tree;
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::shared_ptr<files::BookmarkManager> manager;
};

}  // namespace vantorel::testing
