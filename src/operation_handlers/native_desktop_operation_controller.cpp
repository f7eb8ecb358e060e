#include "operation_handlers/native_desktop_operation_controller.h"

#include <utility>
#include <vector>

#include "core/uuid.h"
#include "operations/native_typed_operation_ref.h"

namespace vantorel::operations {

using authority::NativeOperationEffectResult;
using input::NativeInputError;
using input::NativeInputFailure;

std::shared_ptr<NativeDesktopOperationController> NativeDesktopOperationController::make(IO io) {
    return std::shared_ptr<NativeDesktopOperationController>(new NativeDesktopOperationController(std::move(io)));
}

NativeDesktopOperationController::NativeDesktopOperationController(IO io)
    : io_(std::move(io)), runtime_(core::uuidUpper()), thread_(std::this_thread::get_id()) {}

std::shared_ptr<const NativeDesktopOperationController::Entry> NativeDesktopOperationController::entry(
    const std::string& id) const {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : found->second;
}

bool NativeDesktopOperationController::registered(const std::shared_ptr<Entry>& entry) const {
    const auto found = entries_.find(entry->id);
    return found != entries_.end() && found->second == entry;
}

NativeOperationEffectResult NativeDesktopOperationController::perform(
    const protocol::NativeTypedOperation& operation, NativeEffectFence& fence,
    std::shared_ptr<NativeOperationCompletion> completion, const Start& start) {
    if (!onMainThread() || entries_.size() >= kCapacity) throw NativeInputFailure(NativeInputError::unavailable);
    const NativeTypedOperationRef view(operation);
    const auto binding = fence.desktopBinding(view);
    const auto journal = io_.journal();
    auto ticket = journal->reserveOperation(binding, runtime_);

    auto entry = std::make_shared<Entry>();
    entry->id = core::uuidUpper();
    entry->journal = journal;
    entry->ticket = ticket;
    entry->completion = std::move(completion);
    entries_[entry->id] = entry;

    try {
        if (ticket->journal() != journal) throw NativeInputFailure(NativeInputError::ownership);
        const std::weak_ptr<NativeDesktopOperationController> weakSelf = weak_from_this();
        const std::weak_ptr<Entry> weakEntry = entry;
        const NativeDesktopOperationSignalCallback signal = [weakSelf, weakEntry](NativeDesktopOperationSignal value) {
            const auto self = weakSelf.lock();
            const auto held = weakEntry.lock();
            if (self && held) self->receive(value, held);
        };
        const auto result = ticket->withHeld([&] {
            fence.desktopBinding(view);
            return start(fence, signal);
        });
        entry->starting = false;
        if (entry->early) {
            deliverEarly(entry);
        } else if (result.kind == NativeOperationEffectResult::Kind::succeeded) {
            // The result goes back to the dispatcher; only the reservation is released here.
            entry->known = true;
            settle(entry);
        }
        return result;
    } catch (...) {
        entry->starting = false;
        if (entry->early) {
            deliverEarly(entry);
        } else if (!fence.hasBegun()) {
            entry->known = true;
            settle(entry);
        }
        throw;
    }
}

void NativeDesktopOperationController::deliverEarly(const std::shared_ptr<Entry>& entry) {
    const std::weak_ptr<NativeDesktopOperationController> weakSelf = weak_from_this();
    const std::weak_ptr<Entry> weakEntry = entry;
    io_.enqueue([weakSelf, weakEntry] {
        const auto self = weakSelf.lock();
        const auto held = weakEntry.lock();
        if (!self || !held || !held->early) return;
        const auto signal = *held->early;
        self->receive(signal, held);
    });
}

void NativeDesktopOperationController::receive(NativeDesktopOperationSignal signal,
                                               const std::shared_ptr<Entry>& entry) {
    if (!onMainThread() || !registered(entry)) return;
    if (entry->starting) {
        // A settled value is never replaced; an uncertain one may be.
        if (!entry->early || entry->early->kind == NativeDesktopOperationSignal::Kind::uncertain) entry->early = signal;
        return;
    }
    if (entry->known) return;
    if (signal.kind == NativeDesktopOperationSignal::Kind::uncertain) {
        entry->callbackResult = false;
    } else {
        entry->known = true;
        if (!entry->callbackResult) entry->callbackResult = signal.succeeded;
    }
    settle(entry);
}

void NativeDesktopOperationController::settle(const std::shared_ptr<Entry>& entry) {
    if (!registered(entry) || !(entry->known || entry->callbackResult) || entry->scheduled) return;
    entry->scheduled = true;
    const std::weak_ptr<NativeDesktopOperationController> weakSelf = weak_from_this();
    const std::weak_ptr<Entry> weakEntry = entry;
    io_.enqueue([weakSelf, weakEntry] {
        const auto self = weakSelf.lock();
        const auto held = weakEntry.lock();
        if (self && held) self->runSettlement(held);
    });
}

void NativeDesktopOperationController::runSettlement(const std::shared_ptr<Entry>& entry) {
    if (!registered(entry)) return;
    entry->scheduled = false;
    bool ok = true;
    if (entry->callbackResult) ok = *entry->callbackResult ? entry->completion->completed(std::nullopt)
                                                           : entry->completion->failed();
    if (entry->known) {
        if (!entry->physicalSettled) {
            try {
                entry->ticket->settle();
            } catch (...) {
                // The journal could not be written: the entry stays for the next retry.
                return;
            }
            entry->physicalSettled = true;
        }
        if (ok) entries_.erase(entry->id);
    }
}

void NativeDesktopOperationController::retrySettlements() {
    std::vector<std::shared_ptr<Entry>> snapshot;
    for (const auto& [id, entry] : entries_) snapshot.push_back(entry);
    for (const auto& entry : snapshot) settle(entry);
}

void NativeDesktopOperationController::reconcileAfterRecovery() {
    std::vector<std::shared_ptr<Entry>> snapshot;
    for (const auto& [id, entry] : entries_) snapshot.push_back(entry);
    for (const auto& entry : snapshot) {
        if (!registered(entry)) continue;
        input::NativeInputSnapshot state;
        try {
            // Tries both locks without waiting, verifies the folder and lock file, and loads.
            state = entry->ticket->journal()->snapshot();
        } catch (...) {
            continue;
        }
        if (state.operation && *state.operation == entry->ticket->owner() && state.operationPending) continue;
        entry->known = true;
        entry->physicalSettled = true;
        if (!entry->callbackResult) entry->callbackResult = false;
        settle(entry);
    }
}

}  // namespace vantorel::operations
