#include "platform/linux/icon_theme.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace vantorel::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};

// "48x48" → 48; "scalable" → 0; anything else (scaled "@2" folders included) → none.
std::optional<int> folderSize(const std::string& name) {
    if (name == "scalable") return 0;
    const auto x = name.find('x');
    if (x == std::string::npos || x == 0) return std::nullopt;
    int width = 0, height = 0;
    const char* end = name.data() + name.size();
    auto first = std::from_chars(name.data(), name.data() + x, width);
    if (first.ec != std::errc() || first.ptr != name.data() + x) return std::nullopt;
    auto second = std::from_chars(name.data() + x + 1, end, height);
    if (second.ec != std::errc() || second.ptr != end || width != height || width <= 0) return std::nullopt;
    return width;
}

// Lower is better.
long rank(int folder, int wanted) {
    if (folder == wanted) return 0;
    if (folder == 0) return 1;
    if (folder > wanted) return 2 + (folder - wanted);
    return 100000 + (wanted - folder);
}

bool plainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::optional<fs::path> fileWith(const fs::path& stem) {
    for (const char* extension : kExtensions) {
        fs::path candidate = stem;
        candidate += extension;
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> themed(const std::vector<fs::path>& dataFolders, const std::string& name, int size) {
    std::optional<fs::path> best;
    long bestRank = std::numeric_limits<long>::max();
    for (const auto& data : dataFolders) {
        const fs::path theme = data / "icons" / "hicolor";
        std::error_code error;
        fs::directory_iterator it(theme, error), end;
        for (; !error && it != end; it.increment(error)) {
            const auto folder = folderSize(it->path().filename().string());
            if (!folder) continue;
            const long r = rank(*folder, size);
            if (r >= bestRank) continue;
            if (auto file = fileWith(it->path() / "apps" / name)) {
                best = std::move(file);
                bestRank = r;
            }
        }
        if (bestRank == 0) break;
    }
    if (best) return best;
    for (const auto& data : dataFolders) {
        if (auto file = fileWith(data / "pixmaps" / name)) return file;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> findThemeIcon(const std::vector<fs::path>& dataFolders, const std::vector<std::string>& names,
                                      int size) {
    for (const auto& name : names) {
        if (!plainName(name)) continue;
        if (auto found = themed(dataFolders, name, size)) return found;
    }
    return std::nullopt;
}

}  // namespace vantorel::platform
