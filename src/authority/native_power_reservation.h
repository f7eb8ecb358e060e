#pragma once
// The one power lock of the user: an exclusive, non-blocking flock on "power.lock" in the
// authority folder. Every change of the computer's power resource, every power journal write and
// every ownership transition runs inside withHeld(), which re-proves each time that the lock file
// and the folder are still the objects that were locked.
//
// Usable from any thread: withHeld bodies of one reservation never overlap, a body may nest
// withHeld on its own thread, and release() from inside a body takes effect when the outermost
// withHeld returns. Because flock conflicts between open file descriptions, a second reservation
// of the same folder (in this process or another) is busy until the first is released.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "authority/native_power_intent_error.h"
#include "core/unique_fd.h"

namespace vantorel::authority {

class NativePowerReservation final {
public:
    static constexpr const char* kFileName = "power.lock";
    static constexpr std::size_t kMaxDeviceIdBytes = 256;

    // core::authorityFolder(); storage when the account has no home folder.
    static std::filesystem::path defaultDirectory();

    // Creates the folder (0700 for every folder it creates; an existing folder keeps its mode),
    // checks it and the lock file, and takes the lock. Throws NativePowerIntentFailure: invalid
    // (not an absolute path, device id not 1 to 256 bytes), storage (a link, another owner,
    // group or other bits, more than one link), busy (held elsewhere). Creating the folder throws
    // std::filesystem::filesystem_error.
    static std::shared_ptr<NativePowerReservation> make(const std::filesystem::path& directory,
                                                        const std::string& deviceId);

    ~NativePowerReservation();
    NativePowerReservation(const NativePowerReservation&) = delete;
    NativePowerReservation& operator=(const NativePowerReservation&) = delete;

    // Runs body with the lock proven; stale (body not run) when it was released, the device
    // differs, or the file or the folder was replaced, relinked or re-permissioned. The body's
    // own error passes through unchanged.
    template <typename F>
    auto withHeld(const std::string& deviceId, F&& body) -> std::invoke_result_t<F> {
        std::unique_lock lock(mutex_);
        if (!proven(deviceId)) throw NativePowerIntentFailure(NativePowerIntentError::stale);
        Depth depth(*this);
        return std::forward<F>(body)();
    }

    // Gives the lock up now, or when the running withHeld ends. Never fails; idempotent.
    void release();

    // Only inside withHeld: a close-on-exec duplicate of the locked descriptor for a child that
    // must keep the lock while it runs (the flock belongs to the shared open file). storage
    // when it cannot be duplicated, stale outside withHeld.
    core::UniqueFd duplicateForChild() const;

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& deviceKey() const { return deviceKey_; }

    // Digest of "vantorel-native-device:" + deviceId (43 base64url characters).
    static std::string deviceKeyOf(const std::string& deviceId);

private:
    NativePowerReservation(core::UniqueFd fd, core::UniqueFd directoryFd, std::filesystem::path directory,
                           std::string deviceKey);

    // Restores the depth and honours a pending release, also when the body throws.
    class Depth {
    public:
        explicit Depth(NativePowerReservation& owner) : owner_(owner) { ++owner_.heldDepth_; }
        ~Depth();
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

    private:
        NativePowerReservation& owner_;
    };

    bool proven(const std::string& deviceId) const;

    mutable std::recursive_mutex mutex_;
    int64_t heldDepth_ = 0;
    bool pendingRelease_ = false;
    core::UniqueFd fd_;
    core::UniqueFd directoryFd_;
    std::filesystem::path directory_;
    std::string deviceKey_;
};

}  // namespace vantorel::authority
