#pragma once
// Whether the agent may drive the file manager for the owner (the consent a user gives, on the
// original platform, for automating its file viewer). Linux has no such consent; its stand-in is a
// file a person or the agent's own consent row writes: <data folder>/permissions/
// file-manager-automation, holding "granted" or "denied". Asking without prompting only reads it;
// a prompting request (made only from the local interface) stands for the owner choosing Allow.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vantorel::platform {

class FileManagerAutomation {
public:
    static constexpr std::int32_t kGranted = 0;
    static constexpr std::int32_t kDenied = -1743;        // the event is not permitted
    static constexpr std::int32_t kNeedsConsent = -1744;  // the event would require the user's consent
    static constexpr std::int32_t kNoFileManager = -600;  // no process to automate

    virtual ~FileManagerAutomation() = default;
    // The consent's status. With `mayAskUser`, a missing consent is asked for first.
    virtual std::int32_t determinePermission(bool mayAskUser) = 0;
};

// The stand-in file: absent (or anything else in it) → kNeedsConsent, "denied" → kDenied, "granted"
// → kGranted; kNoFileManager whenever no file manager owns its bus name. A prompting request with a
// file manager present and no answer on file writes "granted" (0600, in a 0700 folder).
class StandInFileManagerAutomation final : public FileManagerAutomation {
public:
    StandInFileManagerAutomation(const std::filesystem::path& dataFolder, std::function<bool()> fileManagerPresent)
        : folder_(dataFolder / "permissions"), present_(std::move(fileManagerPresent)) {}

    std::int32_t determinePermission(bool mayAskUser) override;
    static std::filesystem::path standInFile(const std::filesystem::path& dataFolder);
    static constexpr const char* kFileName = "file-manager-automation";

private:
    std::int32_t recorded() const;

    std::filesystem::path folder_;
    std::function<bool()> present_;
};

}  // namespace vantorel::platform
