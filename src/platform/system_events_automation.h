#pragma once
// Whether the agent may script other applications' windows by title (the permission a user gives
// for automating System Events on the original platform). Linux has no such consent; its stand-in
// is a file the owner creates to allow it: <data folder>/permissions/system-events-automation.
// The answer is read without ever asking anyone.

#include <filesystem>

namespace vantorel::platform {

class SystemEventsAutomation {
public:
    virtual ~SystemEventsAutomation() = default;
    virtual bool isPermitted() = 0;
};

// Permitted while the stand-in path is a regular file (not a link).
class StandInSystemEventsAutomation final : public SystemEventsAutomation {
public:
    explicit StandInSystemEventsAutomation(const std::filesystem::path& dataFolder)
        : file_(standInFile(dataFolder)) {}
    bool isPermitted() override;
    static std::filesystem::path standInFile(const std::filesystem::path& dataFolder);

private:
    std::filesystem::path file_;
};

}  // namespace vantorel::platform
