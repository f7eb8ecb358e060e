#include "authority/native_power_reservation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "authority/capability_lease_authority.h"
#include "core/fail.h"
#include "core/paths.h"
#include "core/private_files.h"

namespace vantorel::authority {

namespace fs = std::filesystem;

namespace {

using core::fail;

bool privateOf(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

std::string_view toString(NativePowerIntentError error) {
    switch (error) {
    case NativePowerIntentError::invalid: return "invalid";
    case NativePowerIntentError::busy: return "busy";
    case NativePowerIntentError::storage: return "storage";
    case NativePowerIntentError::stale: return "stale";
    case NativePowerIntentError::capacity: return "capacity";
    }
    return "unknown";
}

fs::path NativePowerReservation::defaultDirectory() {
    fs::path folder = core::authorityFolder();
    if (folder.empty()) fail(NativePowerIntentError::storage);
    return folder;
}

std::string NativePowerReservation::deviceKeyOf(const std::string& deviceId) {
    return CapabilityLeaseAuthority::digest("vantorel-native-device:" + deviceId);
}

std::shared_ptr<NativePowerReservation> NativePowerReservation::make(const fs::path& directory,
                                                                     const std::string& deviceId) {
    if (directory.empty() || !directory.is_absolute() || deviceId.empty() || deviceId.size() > kMaxDeviceIdBytes)
        fail(NativePowerIntentError::invalid);

    core::createMissingFolders(directory);
    // A final "/" or "/." would make lstat follow a link named as the folder.
    fs::path named = directory;
    while ((!named.has_filename() || named.filename() == ".") && named.has_relative_path()) {
        named = named.parent_path();
    }
    struct stat link {};
    if (::lstat(named.c_str(), &link) != 0) {
        throw fs::filesystem_error("cannot read folder", directory, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISDIR(link.st_mode)) fail(NativePowerIntentError::storage);

    std::error_code error;
    fs::path canonical = fs::canonical(directory, error);
    if (error) fail(NativePowerIntentError::storage);
    canonical = canonical.lexically_normal();

    core::UniqueFd folder(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) fail(NativePowerIntentError::storage);
    struct stat folderStat {};
    if (::fstat(folder.get(), &folderStat) != 0 || !privateOf(folderStat)) fail(NativePowerIntentError::storage);

    std::string key = deviceKeyOf(deviceId);

    core::UniqueFd file(::openat(folder.get(), kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) fail(NativePowerIntentError::storage);
    struct stat fileStat {};
    if (::fstat(file.get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode) || !privateOf(fileStat) ||
        fileStat.st_nlink != 1)
        fail(NativePowerIntentError::storage);

    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        fail(errno == EWOULDBLOCK ? NativePowerIntentError::busy : NativePowerIntentError::storage);
    }
    return std::shared_ptr<NativePowerReservation>(
        new NativePowerReservation(std::move(file), std::move(folder), std::move(canonical), std::move(key)));
}

NativePowerReservation::NativePowerReservation(core::UniqueFd fd, core::UniqueFd directoryFd, fs::path directory,
                                               std::string deviceKey)
    : fd_(std::move(fd)),
      directoryFd_(std::move(directoryFd)),
      directory_(std::move(directory)),
      deviceKey_(std::move(deviceKey)) {}

NativePowerReservation::~NativePowerReservation() = default;

NativePowerReservation::Depth::~Depth() {
    if (--owner_.heldDepth_ == 0 && owner_.pendingRelease_) owner_.fd_ = core::UniqueFd();
}

bool NativePowerReservation::proven(const std::string& deviceId) const {
    if (!fd_) return false;
    if (deviceId.empty() || deviceId.size() > kMaxDeviceIdBytes || deviceKeyOf(deviceId) != deviceKey_) return false;

    struct stat held {};
    struct stat named {};
    if (::fstat(fd_.get(), &held) != 0) return false;
    if (::fstatat(directoryFd_.get(), kFileName, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    if (held.st_nlink != 1 || !privateOf(held)) return false;

    struct stat folder {};
    struct stat path {};
    if (::fstat(directoryFd_.get(), &folder) != 0 || ::lstat(directory_.c_str(), &path) != 0) return false;
    return folder.st_dev == path.st_dev && folder.st_ino == path.st_ino;
}

void NativePowerReservation::release() {
    std::lock_guard lock(mutex_);
    if (heldDepth_ < 1) fd_ = core::UniqueFd();
    else pendingRelease_ = true;
}

core::UniqueFd NativePowerReservation::duplicateForChild() const {
    std::lock_guard lock(mutex_);
    if (heldDepth_ < 1 || !fd_) fail(NativePowerIntentError::stale);
    core::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) fail(NativePowerIntentError::storage);
    return copy;
}

}  // namespace vantorel::authority
