#include "support/temp_home.h"

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vantorel::testing {

namespace fs = std::filesystem;

namespace {

fs::path makeTemp() {
    std::string pattern = (fs::temp_directory_path() / "vt-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
}

fs::path& temporaryHome() {
    static fs::path home;
    return home;
}

}  // namespace

TempDir::TempDir() : path_(makeTemp()) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void useTemporaryHome() {
    // A test's child process shares its parent's home (cross-process tests lock the same files).
    if (const char* inherited = std::getenv("VT_TEST_HOME"); inherited && *inherited) return;
    const fs::path root = makeTemp();
    ::setenv("VT_TEST_HOME", root.c_str(), 1);
    temporaryHome() = root;
    const std::pair<const char*, fs::path> variables[] = {
        {"HOME", root / "home"},
        {"XDG_DATA_HOME", root / "home/.local/share"},
        {"XDG_CACHE_HOME", root / "home/.cache"},
        {"XDG_CONFIG_HOME", root / "home/.config"},
    };
    for (const auto& [name, path] : variables) {
        fs::create_directories(path);
        ::setenv(name, path.c_str(), 1);
    }
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(temporaryHome(), ec);
    });
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vantorel::testing
