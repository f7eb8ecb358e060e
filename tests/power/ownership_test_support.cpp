#include "ownership_test_support.h"

#include "core/uuid.h"
#include "storage/sqlite_database.h"

namespace vantorel::power::ownership_testing {

std::optional<NativePowerOwnershipError> ownershipErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativePowerOwnershipFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

OwnershipFolder::OwnershipFolder()
    : folder_(temp_.path() / "authority"), journal_(NativePowerOwnershipJournal::open(folder_)) {}

std::unique_ptr<NativePowerOwnershipJournal> OwnershipFolder::openAnother() const {
    return NativePowerOwnershipJournal::open(folder_);
}

authority::NativePowerReservation& OwnershipFolder::reservation() {
    if (!reservation_) reservation_ = authority::NativePowerReservation::make(folder_, kDevice);
    return *reservation_;
}

void OwnershipFolder::dropReservation() {
    if (reservation_) reservation_->release();
    reservation_.reset();
}

std::shared_ptr<NativePowerOwnerHandle> OwnershipFolder::acquireNative() {
    auto preparation = journal_->prepareNative(core::uuidUpper(), core::uuidUpper(), kDevice, kNow, kUptime);
    return journal_->acquireNative(*preparation, reservation());
}

std::shared_ptr<NativeHumanPowerPreparation> OwnershipFolder::requestHuman(
    const std::optional<NativePowerOwnershipSnapshot>& expected) {
    return journal_->requestHuman(core::uuidUpper(), kDevice, kNow, kUptime, expected);
}

int64_t OwnershipFolder::rows() {
    return journal_->database()
        .queryOne("SELECT (SELECT count(*) FROM power_owners)+(SELECT count(*) FROM power_human_requests) AS n")
        ->integer("n");
}

std::string OwnershipFolder::ownerState(const std::string& id) {
    return journal_->database().queryOne("SELECT state FROM power_owners WHERE id=?", {id})->text("state");
}

std::string OwnershipFolder::requestState(const std::string& id) {
    return journal_->database().queryOne("SELECT state FROM power_human_requests WHERE id=?", {id})->text("state");
}

void OwnershipFolder::fillTo(int64_t total) {
    journal_->database().writeImmediate([&](storage::Database& d) {
        const int64_t generation = d.queryOne("SELECT generation FROM power_owner_head")->integer("generation");
        const int64_t missing = total - rows();
        // Rows the head does not name are never read back; only their count and generation matter.
        d.execute(
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<?) "
            "INSERT INTO power_owners(id,generation,state,value) SELECT printf('filler-%012d',?+k),?+k,'released','{}' "
            "FROM n",
            {missing, generation, generation});
        d.execute("UPDATE power_owner_head SET generation=?", {generation + missing});
    });
}

}  // namespace vantorel::power::ownership_testing
