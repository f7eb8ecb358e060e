#pragma once
// The folders at some paths as a grant made now records them: the roots a request outside a file
// scope opens them as.

#include <filesystem>
#include <string>
#include <vector>

#include "files/grants/folder_bookmark.h"

namespace vantorel::testing {

inline files::GrantedRoots grantedNow(const std::vector<std::filesystem::path>& folders) {
    std::vector<std::string> bookmarks;
    for (const auto& folder : folders)
        if (auto bookmark = files::makeFolderBookmark(folder)) bookmarks.push_back(std::move(*bookmark));
    return files::GrantedRoots::ofBookmarks(bookmarks);
}

}  // namespace vantorel::testing
