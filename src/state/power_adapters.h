#pragma once
// Binds the state's power interfaces to the power area's real services. The composition root
// builds the services in the order of the state's construction and hands them here.

#include <functional>
#include <memory>

#include "state/agent_state.h"

namespace vantorel::core {
class Scheduler;
class Clock;
}  // namespace vantorel::core

namespace vantorel::power {
class NativeHumanPowerOwner;
class NativePowerController;
class NativePowerRecoveryController;
namespace keepawake {
class DimWhenIdleService;
class KeepAwakeSession;
}  // namespace keepawake
}  // namespace vantorel::power

namespace vantorel::state {

struct RealPowerServices {
    std::shared_ptr<power::keepawake::DimWhenIdleService> dim;
    std::shared_ptr<power::keepawake::KeepAwakeSession> keepAwake;
    // The keep-awake session's human owner (the same object it was built with).
    std::shared_ptr<power::NativeHumanPowerOwner> humanOwner;
    std::shared_ptr<power::NativePowerController> controller;
    std::shared_ptr<power::NativePowerRecoveryController> recovery;
    // The keep-awake IO's battery and sudoers tests.
    std::function<bool()> laptop;
    std::function<bool()> sudoers;
};

// Every service may be null; the scheduler and the clock must outlive the state.
AgentState::PowerServices adaptPowerServices(core::Scheduler& scheduler, RealPowerServices real);

}  // namespace vantorel::state
