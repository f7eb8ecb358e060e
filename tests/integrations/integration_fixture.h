#pragma once
// A fixture home for the coding-agent client files: a fresh folder per test with its own
// environment map, never the real home, and small helpers to look at what was written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "integrations/agent_hook_configuration.h"
#include "support/temp_home.h"

namespace vantorel::testing {

// What identifies one written version of a file: rewriting it changes the inode (temp + rename).
struct FileStamp {
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp stampOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Names in a folder that start with ".vantorel-" (temporaries that should never stay behind).
inline int leftoverTemporaries(const std::filesystem::path& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(".vantorel-", 0) == 0) ++count;
    return count;
}

class FixtureHome : public ::testing::Test {
protected:
    using Configuration = integrations::AgentHookConfiguration;
    using Client = Configuration::Client;
    using Failure = Configuration::Failure;
    using Error = Configuration::Error;
    using Kind = Configuration::State::Kind;

    Configuration configuration() const { return Configuration{home.path(), environment}; }

    static nlohmann::json readJson(const std::filesystem::path& path) {
        return nlohmann::json::parse(readText(path));
    }
    static void writeJson(const std::filesystem::path& path, const nlohmann::json& value) {
        writeText(path, value.dump(2));
    }

    TempDir home;
    std::map<std::string, std::string> environment;
};

}  // namespace vantorel::testing
