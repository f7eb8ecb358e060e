#pragma once

#include <filesystem>

#include "platform/full_disk_access.h"

namespace vantorel::platform {

// Linux has no Full Disk Access consent. Its stand-in is a file the owner creates to grant it:
// dataFolder()/permissions/full-disk-access. Granted while that path is a regular file
// (not a link); absent or anything else means not granted.
class LinuxFullDiskAccess final : public FullDiskAccess {
public:
    bool isGranted() override;
    static std::filesystem::path standInFile();
};

}  // namespace vantorel::platform
