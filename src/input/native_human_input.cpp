#include "input/native_human_input.h"

#include "core/log.h"
#include "core/main_thread.h"
#include "core/record.h"
#include "core/uuid.h"

namespace vantorel::input {

VT_RECORD_TABLE(NativeHumanInputAck, VT_FIELD(NativeHumanInputAck, kind), VT_FIELD(NativeHumanInputAck, status),
                VT_FIELD(NativeHumanInputAck, reference))

std::string_view toString(NativeHumanInputError error) {
    switch (error) {
        case NativeHumanInputError::invalid: return "invalid";
        case NativeHumanInputError::unavailable: return "unavailable";
        case NativeHumanInputError::denied: return "denied";
        case NativeHumanInputError::stale: return "stale";
        case NativeHumanInputError::sequence: return "sequence";
        case NativeHumanInputError::capacity: return "capacity";
    }
    return "invalid";
}

void fail(NativeHumanInputError error) { throw NativeHumanInputFailure(error); }

namespace {

bool bytesWithin(const std::string& text, std::size_t most) { return !text.empty() && text.size() <= most; }

bool base64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool isDeviceIdText(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        if (!base64UrlChar(c)) return false;
    }
    return true;
}

void validate(const NativeHumanInputReference& r) {
    const bool ok = bytesWithin(r.deviceEpoch, 256) && core::isUuid(r.controllerId) && core::isUuid(r.peerId) &&
                    bytesWithin(r.claimId, 128) && r.revision >= 1 && r.revision <= kMaxSafeInteger &&
                    bytesWithin(r.holder, 256) && isDeviceIdText(r.deviceId) && r.channelTokenHash.size() == 43 &&
                    isDeviceIdText(r.channelTokenHash);
    if (!ok) fail(NativeHumanInputError::invalid);
}

NativeHumanInputBindings::NativeHumanInputBindings(std::shared_ptr<authority::CapabilityLeaseAuthority> authority,
                                                   std::string epoch, std::string deviceId, bool enabled,
                                                   Callback onBind, Callback onWithdraw, Invalidated onInvalidate)
    : authority_(std::move(authority)),
      epoch_(std::move(epoch)),
      deviceId_(std::move(deviceId)),
      enabled_(enabled),
      onBind_(std::move(onBind)),
      onWithdraw_(std::move(onWithdraw)),
      onInvalidate_(std::move(onInvalidate)) {}

std::optional<NativeHumanInputReference> NativeHumanInputBindings::current() const {
    if (!current_) return std::nullopt;
    return current_->reference;
}

void NativeHumanInputBindings::bind(const NativeHumanInputBind& /*request*/) {
    // No rule admits a lease token here: the path stays closed.
    fail(NativeHumanInputError::unavailable);
}

void NativeHumanInputBindings::unbind(const NativeHumanInputReference& reference) {
    if (!core::isMainThread() || !valid_) fail(NativeHumanInputError::unavailable);
    validate(reference);
    if (reference.deviceEpoch != epoch_ || reference.deviceId != deviceId_) fail(NativeHumanInputError::denied);
    std::string key = reference.controllerId;
    core::canonicalizeUuid(key);
    if (current_ && current_->reference == reference) {
        if (retired_.size() > kMaxRetired - 1) fail(NativeHumanInputError::capacity);
        retired_.insert_or_assign(key, reference);
        current_.reset();
        sequences_.clear();
        if (onWithdraw_) onWithdraw_(reference);
        return;
    }
    const auto found = retired_.find(key);
    if (found == retired_.end() || !(found->second == reference)) fail(NativeHumanInputError::stale);
    // A repeated withdrawal is acknowledged again.
    if (onWithdraw_) onWithdraw_(found->second);
}

void NativeHumanInputBindings::invalidate() {
    valid_ = false;
    current_.reset();
    sequences_.clear();
    if (!onInvalidate_) return;
    try {
        onInvalidate_();
    } catch (const std::exception&) {
        core::log("Input", "Cleanup remains pending");
    }
}

void NativeHumanInputBindings::setCurrentForTesting(const NativeHumanInputReference& reference,
                                                    std::string leaseToken) {
    current_ = Entry{reference, std::move(leaseToken)};
    sequences_[Lane::reliable] = 0;
}

void NativeHumanInputBindings::fillRetiredForTesting(std::size_t count) {
    for (std::size_t i = retired_.size(); retired_.size() < count; ++i) {
        NativeHumanInputReference filler;
        filler.controllerId = "filler-" + std::to_string(i);
        retired_.emplace(filler.controllerId, filler);
    }
}

}  // namespace vantorel::input
