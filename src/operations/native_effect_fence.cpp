#include "operations/native_effect_fence.h"

#include <algorithm>
#include <array>

#include "core/digest.h"
#include "core/uuid.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_main_thread_release.h"

namespace vantorel::operations {

namespace {

constexpr std::array<std::string_view, 5> kDesktopActions = {"focus", "apps:open", "files:open", "files:reveal",
                                                             "screen:lock"};
constexpr std::array<std::string_view, 2> kJobActions = {"jobs:submit", "jobs:cancel"};
constexpr std::array<std::string_view, 1> kHumanPowerActions = {"keep-awake:change"};

[[noreturn]] void refuse() { throw NativeDispatchFailure(NativeDispatchError::invalidCommand); }

}  // namespace

std::shared_ptr<NativeEffectFence> NativeEffectFence::create(core::Scheduler& mainQueue, Check check, Began began,
                                                             Identity identity) {
    return releasedOnMainThread(mainQueue, std::unique_ptr<NativeEffectFence>(new NativeEffectFence(
                                               std::move(check), std::move(began), std::move(identity))));
}

NativeEffectFence::NativeEffectFence(Check check, Began began, Identity identity)
    : thread_(std::this_thread::get_id()),
      check_(std::move(check)),
      began_(std::move(began)),
      identity_(std::move(identity)) {}

void NativeEffectFence::requireOpen() const {
    if (std::this_thread::get_id() != thread_ || !active_.load()) refuse();
}

void NativeEffectFence::verify() const {
    requireOpen();
    if (check_) check_();
}

void NativeEffectFence::beginStep(const std::function<void()>& checking) {
    requireOpen();
    if (check_) check_();
    if (checking) checking();
    // Run the authority's check again: it may have been lost while the caller's check ran.
    requireOpen();
    if (check_) check_();
    hasBegun_.store(true);
    if (began_) began_();
}

void NativeEffectFence::proveParameters(const NativeTypedOperationView& operation,
                                        std::span<const std::string_view> admitted) const {
    const auto& binding = identity_.binding;
    const auto& parameters = identity_.parametersJson;
    if (!binding || !parameters) refuse();
    if (std::find(admitted.begin(), admitted.end(), binding->action) == admitted.end()) refuse();
    // The digest first: parameters that are not the bound ones are never decoded.
    if (core::sha256Base64Url(*parameters) != binding->parametersHash) refuse();
    if (!operation.equalsDecoded(binding->action, *parameters)) refuse();
}

authority::NativeOperationBinding NativeEffectFence::desktopBinding(const NativeTypedOperationView& operation) const {
    requireOpen();
    proveParameters(operation, kDesktopActions);
    if (check_) check_();
    return *identity_.binding;
}

NativeEffectFence::JobBinding NativeEffectFence::jobBinding(const NativeTypedOperationView& operation) const {
    requireOpen();
    proveParameters(operation, kJobActions);
    if (check_) check_();
    return JobBinding{*identity_.binding, *identity_.parametersJson};
}

std::shared_ptr<authority::NativeHumanPowerCommandAuthority> NativeEffectFence::humanPowerAuthority(
    const NativeTypedOperationView& operation) const {
    requireOpen();
    if (!operation.isHumanPower()) refuse();
    const auto& binding = identity_.binding;
    if (!binding || binding->actor != "human") refuse();
    proveParameters(operation, kHumanPowerActions);
    if (!identity_.humanPowerAuthorityFactory) refuse();
    if (check_) check_();
    return identity_.humanPowerAuthorityFactory();
}

void NativeEffectFence::requirePowerIntent(const authority::NativePowerIntentRecord& record) const {
    requireOpen();
    // Equality of the whole binding, its parameters digest included, ties the record to the fence.
    if (!identity_.binding || !(*identity_.binding == record.binding)) refuse();
    if (!identity_.powerIntentId || !core::sameUuid(*identity_.powerIntentId, record.id)) refuse();
    if (check_) check_();
}

}  // namespace vantorel::operations
