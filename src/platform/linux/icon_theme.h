#pragma once
// The freedesktop icon theme lookup the catalogue needs: an icon name in the "hicolor" theme
// (every application installs there) of the data folders, the size closest to the one asked
// for, else the legacy "pixmaps" folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

// `dataFolders` in precedence order ($XDG_DATA_HOME first, then $XDG_DATA_DIRS). Names are tried in
// order; the first that has any file wins. Exact size first, then scalable, then the smallest
// larger size, then the largest smaller one; PNG before SVG before XPM at one size.
std::optional<std::filesystem::path> findThemeIcon(const std::vector<std::filesystem::path>& dataFolders,
                                                   const std::vector<std::string>& names, int size);

}  // namespace vantorel::platform
