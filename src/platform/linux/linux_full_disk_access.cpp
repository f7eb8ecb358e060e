#include "platform/linux/linux_full_disk_access.h"

namespace vantorel::platform {

std::filesystem::path LinuxFullDiskAccess::standInFile(const std::filesystem::path& dataFolder) {
    return dataFolder / "permissions" / "full-disk-access";
}

bool LinuxFullDiskAccess::isGranted() {
    std::error_code ec;
    return std::filesystem::symlink_status(file_, ec).type() == std::filesystem::file_type::regular;
}

}  // namespace vantorel::platform
