#include "power/intents/native_power_intent_preparation.h"

#include "authority/native_power_intent_error.h"
#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/uuid.h"
#include "power/native_power_failures.h"

namespace vantorel::power {

using authority::NativePowerIntentError;
using authority::NativePowerIntentFailure;

namespace {
}  // namespace

NativePowerIntentPreparation::NativePowerIntentPreparation(std::shared_ptr<authority::NativePowerReservation> reservation,
                                                           std::string runtimeInstance, std::string id,
                                                           std::shared_ptr<NativePowerEffectOwnership> ownership)
    : id_(core::canonicalUuidOr(std::move(id))),
      runtimeInstance_(core::canonicalUuidOr(std::move(runtimeInstance))),
      reservation_(std::move(reservation)),
      ownership_(std::move(ownership)) {}

void NativePowerIntentPreparation::admit(authority::NativePowerIntentRecord record, LiveCheck liveCheck) {
    if (!liveCheck || core::canonicalUuidOr(record.id) != id_ ||
        core::canonicalUuidOr(record.runtimeInstance) != runtimeInstance_)
        failStale();
    std::lock_guard lock(admissionLock_);
    if (admission_) failStale();
    admission_ = std::move(record);
    liveInitialCheck_ = std::move(liveCheck);
}

void NativePowerIntentPreparation::setAdmitter(Admitter admitter) {
    std::lock_guard lock(admissionLock_);
    admitter_ = std::move(admitter);
}

void NativePowerIntentPreparation::admit(const AdmissionRequest& request) {
    Admitter admitter;
    {
        std::lock_guard lock(admissionLock_);
        if (admission_) failStale();
        admitter = admitter_;
    }
    // The store is written outside the admission lock.
    if (!admitter || !core::isMainThread()) failStale();
    auto [record, liveCheck] = admitter(request);
    admit(std::move(record), std::move(liveCheck));
}

authority::NativePowerIntentRecord NativePowerIntentPreparation::admittedRecord() {
    std::lock_guard lock(admissionLock_);
    if (!admission_) failStale();
    return *admission_;
}

std::optional<authority::NativePowerIntentRecord> NativePowerIntentPreparation::admission() const {
    std::lock_guard lock(admissionLock_);
    return admission_;
}

void NativePowerIntentPreparation::requireLiveInitial(const authority::NativePowerIntentRecord& record) {
    LiveCheck check;
    {
        std::lock_guard lock(admissionLock_);
        if (admission_ && *admission_ == record) check = liveInitialCheck_;
    }
    // Neither check runs under the admission lock.
    if (!check || !core::isMainThread()) failStale();
    check();
    if (ownership_) ownership_->checkInitialOwnership(*reservation_);
}

void NativePowerIntentPreparation::consumeAssertionStart(const authority::NativePowerIntentRecord& record) {
    std::lock_guard lock(admissionLock_);
    if (!admission_ || !(*admission_ == record) || assertionsStarted_) failStale();
    assertionsStarted_ = true;
}

std::optional<authority::NativePowerResourceOwner> NativePowerIntentPreparation::resourceOwner() const {
    if (!ownership_) return std::nullopt;
    return ownership_->resourceOwner();
}

}  // namespace vantorel::power
