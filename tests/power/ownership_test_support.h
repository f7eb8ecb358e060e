#pragma once
// Shared helpers of the ownership tests: a private authority folder with one journal open on it,
// the error a call ends with, and filler rows that bring the journal up to its limits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authority/native_power_reservation.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "support/temp_home.h"

namespace vantorel::power::ownership_testing {

inline constexpr int64_t kNow = 1'780'000'000'000;
inline constexpr double kUptime = 5000.25;
inline const std::string kDevice = "device-A";

// The ownership error a call ends with; none when it succeeded. Other errors propagate.
std::optional<NativePowerOwnershipError> ownershipErrorOf(const std::function<void()>& call);

class OwnershipFolder {
public:
    OwnershipFolder();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path file() const { return folder_ / NativePowerOwnershipJournal::kFileName; }
    NativePowerOwnershipJournal& journal() { return *journal_; }
    std::unique_ptr<NativePowerOwnershipJournal> openAnother() const;
    // A reservation of the folder for kDevice, made on first use and kept until dropped.
    authority::NativePowerReservation& reservation();
    void dropReservation();

    // A native owner acquired from a free head.
    std::shared_ptr<NativePowerOwnerHandle> acquireNative();
    std::shared_ptr<NativeHumanPowerPreparation> requestHuman(
        const std::optional<NativePowerOwnershipSnapshot>& expected = std::nullopt);

    // Rows of both tables together, straight from the file.
    int64_t rows();
    std::string ownerState(const std::string& id);
    std::string requestState(const std::string& id);
    // Released owner rows with the generations after the current largest, the head moved to the
    // last of them, until both tables hold `total` rows.
    void fillTo(int64_t total);

private:
    testing::TempDir temp_;
    std::filesystem::path folder_;
    std::unique_ptr<NativePowerOwnershipJournal> journal_;
    std::shared_ptr<authority::NativePowerReservation> reservation_;
};

}  // namespace vantorel::power::ownership_testing
