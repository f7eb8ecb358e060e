#include "power/intents/native_brightness_continuation.h"

namespace vantorel::power {

namespace {

class LeaseDimmingContinuation final : public NativeBrightnessContinuation {
public:
    explicit LeaseDimmingContinuation(std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> inner)
        : inner_(std::move(inner)) {}
    const authority::NativePowerIntentRecord& record() const override { return inner_->record(); }
    void withFence(authority::NativePowerReservation& reservation, const Body& body) override {
        inner_->withFence(reservation, [&](authority::NativePowerContinuationFence& fence) { body(fence); });
    }

private:
    std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> inner_;
};

}  // namespace

std::shared_ptr<NativeBrightnessContinuation> dimmingContinuation(
    std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> continuation) {
    if (!continuation) return nullptr;
    return std::make_shared<LeaseDimmingContinuation>(std::move(continuation));
}

}  // namespace vantorel::power
