#pragma once

#include <filesystem>

#include "platform/full_disk_access.h"

namespace vantorel::platform {

// Linux has no Full Disk Access consent. Its stand-in is a file the owner creates to grant it:
// <data folder>/permissions/full-disk-access. Granted while that path is a regular file
// (not a link); absent or anything else means not granted.
class LinuxFullDiskAccess final : public FullDiskAccess {
public:
    // The application's data folder (core::dataFolder() in the agent).
    explicit LinuxFullDiskAccess(std::filesystem::path dataFolder) : file_(standInFile(dataFolder)) {}

    bool isGranted() override;
    static std::filesystem::path standInFile(const std::filesystem::path& dataFolder);

private:
    std::filesystem::path file_;
};

}  // namespace vantorel::platform
