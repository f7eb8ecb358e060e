#include "platform/file_manager_automation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/private_files.h"
#include "core/unique_fd.h"

namespace vantorel::platform {

std::filesystem::path StandInFileManagerAutomation::standInFile(const std::filesystem::path& dataFolder) {
    return dataFolder / "permissions" / kFileName;
}

std::int32_t StandInFileManagerAutomation::recorded() const {
    const auto path = folder_ / kFileName;
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kNeedsConsent;
    char buffer[64];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return kNeedsConsent;
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    if (text == "granted") return kGranted;
    if (text == "denied") return kDenied;
    return kNeedsConsent;
}

std::int32_t StandInFileManagerAutomation::determinePermission(bool mayAskUser) {
    if (!present_ || !present_()) return kNoFileManager;
    const std::int32_t status = recorded();
    if (status != kNeedsConsent || !mayAskUser) return status;
    auto folder = core::openPrivateFolder(folder_);
    if (!folder) return status;
    if (!core::replacePrivateFile(folder->get(), kFileName, "granted\n")) return status;
    return recorded();
}

}  // namespace vantorel::platform
