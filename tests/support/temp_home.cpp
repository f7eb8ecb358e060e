#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace vantorel::testing {

namespace fs = std::filesystem;

namespace {
fs::path makeTemp() {
    std::string pattern = (fs::temp_directory_path() / "vt-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
}
}  // namespace

TempHome::TempHome() : root_(makeTemp()) {
    const std::map<std::string, fs::path> vars = {
        {"HOME", root_ / "home"},
        {"XDG_DATA_HOME", root_ / "home/.local/share"},
        {"XDG_CACHE_HOME", root_ / "home/.cache"},
        {"XDG_CONFIG_HOME", root_ / "home/.config"},
    };
    for (const auto& [name, path] : vars) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directories(path);
        setenv(name.c_str(), path.c_str(), 1);
    }
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

TempDir::TempDir() : path_(makeTemp()) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace vantorel::testing
