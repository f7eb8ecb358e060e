#include "operations/native_operation_completion.h"

#include <exception>

#include "core/uuid.h"
#include "operations/native_main_thread_release.h"

namespace vantorel::operations {

using authority::NativeOperationEvidence;
using authority::NativeOperationState;

namespace {

// Upper-case UUID text; none for text that is not a UUID.
std::optional<std::string> canonicalReference(std::string text) {
    if (!core::canonicalizeUuid(text)) return std::nullopt;
    return text;
}

}  // namespace

std::shared_ptr<NativeOperationCompletion> NativeOperationCompletion::create(
    core::Scheduler& mainQueue, std::shared_ptr<NativeOperationOutcomeJournal> journal,
    authority::NativeOperationBinding binding, std::string executionId) {
    return releasedOnMainThread(mainQueue, std::unique_ptr<NativeOperationCompletion>(new NativeOperationCompletion(
                                               std::move(journal), std::move(binding), std::move(executionId))));
}

NativeOperationCompletion::NativeOperationCompletion(std::shared_ptr<NativeOperationOutcomeJournal> journal,
                                                     authority::NativeOperationBinding binding,
                                                     std::string executionId)
    : journal_(std::move(journal)), binding_(std::move(binding)), executionId_(std::move(executionId)) {}

std::optional<std::string> NativeOperationCompletion::latestReferenceLocked() const {
    if (!latest_ || !latest_->reference) return std::nullopt;
    return canonicalReference(*latest_->reference);
}

bool NativeOperationCompletion::latestSucceededLocked() const {
    return latest_ && latest_->state == NativeOperationState::succeeded;
}

bool NativeOperationCompletion::writeLocked(NativeOperationState state, NativeOperationEvidence evidence,
                                            const std::optional<std::string>& reference) {
    // Journal errors never escape: the flags stay, so a later call may write the outcome.
    try {
        auto receipt = journal_->finish(binding_, executionId_, state, evidence, reference);
        if (!receipt) return false;
        latest_ = std::move(receipt);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool NativeOperationCompletion::writeSuccessLocked(const std::optional<std::string>& reference) {
    std::optional<std::string> chosen = callbackReference_;
    if (!chosen) chosen = latestReferenceLocked();
    if (!chosen) chosen = initialReference_;
    if (reference && initialReference_ && *reference != *initialReference_) {
        sealed_ = true;
        return false;
    }
    return writeLocked(NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback, chosen);
}

bool NativeOperationCompletion::writeFailureLocked() {
    std::optional<std::string> chosen = latestReferenceLocked();
    if (!chosen) chosen = initialReference_;
    return writeLocked(NativeOperationState::uncertain, NativeOperationEvidence::effectFailure, chosen);
}

bool NativeOperationCompletion::completed(const std::optional<std::string>& reference) {
    std::optional<std::string> canonical;
    if (reference) {
        canonical = canonicalReference(*reference);
        if (!canonical) return false;
    }
    std::lock_guard guard(lock_);
    if (sealed_ || outcomeFailed_) return false;
    if (latestSucceededLocked()) {
        if (!canonical) return true;
        return latest_->reference && *canonical == *latest_->reference;
    }
    if (callbackReference_ && canonical && *callbackReference_ != *canonical) return false;
    hasCallback_ = true;
    if (!callbackReference_) callbackReference_ = canonical;
    if (!open_) return true;
    return writeSuccessLocked(canonical);
}

bool NativeOperationCompletion::failed() {
    std::lock_guard guard(lock_);
    if (sealed_) return false;
    if (latestSucceededLocked()) return false;
    outcomeFailed_ = true;
    if (!open_) return true;
    return writeFailureLocked();
}

bool NativeOperationCompletion::open(const NativeOperationEffectResult& result) {
    std::optional<std::string> reference;
    if (result.reference) {
        reference = canonicalReference(*result.reference);
        if (!reference) return false;
    }
    std::lock_guard guard(lock_);
    if (open_ || sealed_) return false;
    const auto state = result.kind == NativeOperationEffectResult::Kind::succeeded ? NativeOperationState::succeeded
                                                                                    : NativeOperationState::accepted;
    if (!writeLocked(state, NativeOperationEvidence::synchronousReturn, reference)) return false;
    initialReference_ = reference;
    open_ = true;
    // An outcome that arrived before opening is written now, as its own call would have.
    if (outcomeFailed_) {
        if (!latestSucceededLocked()) writeFailureLocked();
    } else if (hasCallback_ && !latestSucceededLocked()) {
        writeSuccessLocked(callbackReference_);
    }
    return true;
}

std::optional<authority::NativeOperationReceipt> NativeOperationCompletion::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

bool NativeOperationCompletion::isSealed() const {
    std::lock_guard guard(lock_);
    return sealed_;
}

}  // namespace vantorel::operations
