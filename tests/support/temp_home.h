#pragma once
// Temporary folders for tests, and the private home the test runner gives every test process.

#include <filesystem>
#include <string>

namespace vantorel::testing {

// A fresh temporary folder removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points HOME and the XDG folders at a fresh temporary folder, once, before the tests start and
// before any thread exists; tests themselves never change the environment. Removed at exit. A test's
// child process keeps the home of its parent.
void useTemporaryHome();

// Writes a whole file, creating the folders above it (fake sysfs and proc trees).
void writeText(const std::filesystem::path& path, const std::string& text);
// A whole file's text; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

// The permission bits of a path (not following a final link), 0 when it does not exist.
unsigned modeOf(const std::filesystem::path& path);

}  // namespace vantorel::testing
