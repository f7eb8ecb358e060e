#include "platform/linux/linux_full_disk_access.h"

#include "core/paths.h"

namespace vantorel::platform {

std::filesystem::path LinuxFullDiskAccess::standInFile() {
    return core::dataFolder() / "permissions" / "full-disk-access";
}

bool LinuxFullDiskAccess::isGranted() {
    std::error_code ec;
    return std::filesystem::symlink_status(standInFile(), ec).type() == std::filesystem::file_type::regular;
}

}  // namespace vantorel::platform
