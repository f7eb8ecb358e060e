#pragma once
// The file-name index of plocate's database (built by updatedb): plocate runs in the background
// with an argument list and a fixed environment, matching each term in the file's name, case
// ignored; terms reach it after "--" with its glob characters escaped, so they are only ever
// substrings. Every name it prints is checked on the file system before it counts.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_index.h"

namespace vantorel::platform {

class PlocateFileIndex final : public FileIndex {
public:
    static constexpr const char* kProgram = "/usr/bin/plocate";
    static constexpr const char* kSystemDatabase = "/var/lib/plocate/plocate.db";
    // Names read from one run at most; a term found in more names is too broad to rank them all.
    static constexpr std::size_t kMaxNamesPerRun = 100'000;

    PlocateFileIndex(core::Scheduler& scheduler, std::filesystem::path database,
                     std::filesystem::path program = kProgram);

    std::string_view name() const override { return "plocate"; }
    std::unique_ptr<FileIndexSearch> start(FileIndexQuery query, std::function<void()> finished) override;

    // Both the program and the database exist.
    static bool available(const std::filesystem::path& database, const std::filesystem::path& program = kProgram);
    // The term with "*", "?", "[", "]" and "\" escaped by a backslash: plocate then looks for it
    // as a plain substring.
    static std::string escapeTerm(std::string_view term);

private:
    core::Scheduler& scheduler_;
    std::filesystem::path database_;
    std::filesystem::path program_;
};

}  // namespace vantorel::platform
