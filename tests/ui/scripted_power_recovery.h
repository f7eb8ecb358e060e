// A power recovery whose phase, review and flags a test sets; each change is announced.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "power/recovery/native_power_recovery.h"
#include "state/power_ports.h"

namespace vantorel::ui::testing {

class ScriptedRecovery final : public state::PowerRecovery {
public:
    void refresh(const std::string&) override {
        ++refreshes;
        review.id = "R" + std::to_string(refreshes + 1);
        announce();
    }
    bool beginConfirmation(const std::string& id, bool legacy, bool uncertain) override {
        confirmed = id + ":" + (legacy ? "1" : "0") + (uncertain ? "1" : "0");
        return false;
    }
    bool cancel() override {
        ++cancels;
        return true;
    }
    QCoro::Task<void> progress() override { co_return; }
    bool requiresReview() const override { return phase != "idle" && phase != "complete"; }
    bool complete() const override { return phase == "complete"; }
    bool hasOperation() const override { return operation; }
    bool isBusy() const override { return busy; }
    std::optional<std::string> confirmableReview() const override { return std::nullopt; }
    std::string phaseName() const override { return phase; }
    const power::NativePowerRecoveryReview* shownReview() const override { return hasReview ? &review : nullptr; }
    void observe(std::function<void()> observer) override { observers.push_back(std::move(observer)); }
    void announce() {
        for (const auto& observer : observers) observer();
    }

    std::string phase = "review";
    power::NativePowerRecoveryReview review;
    bool hasReview = true;
    bool operation = false;
    bool busy = false;
    int refreshes = 0;
    int cancels = 0;
    std::string confirmed;
    std::vector<std::function<void()>> observers;
};

}  // namespace vantorel::ui::testing
