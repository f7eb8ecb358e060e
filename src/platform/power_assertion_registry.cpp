#include "platform/power_assertion_registry.h"

#include <cmath>

namespace vantorel::platform {

namespace {

const std::string* textAt(const PowerAssertionProperties& p, std::string_view key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : std::get_if<std::string>(&it->second);
}

std::optional<double> numberAt(const PowerAssertionProperties& p, std::string_view key) {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    return std::nullopt;
}

// What logind is asked to hold for each assertion type: system sleep is blocked outright for the
// two sleep types, only the idle action for the display one.
std::optional<std::string_view> inhibitWhat(std::string_view type) {
    if (type == kPreventUserIdleSystemSleep || type == kPreventSystemSleep) return "idle:sleep";
    if (type == kPreventUserIdleDisplaySleep) return "idle";
    return std::nullopt;
}

class FakeHold final : public SleepInhibitor::Hold {
public:
    FakeHold(std::shared_ptr<std::multiset<std::string>> live, std::string key)
        : live_(std::move(live)), key_(std::move(key)) {
        live_->insert(key_);
    }
    ~FakeHold() override { live_->erase(live_->find(key_)); }

private:
    std::shared_ptr<std::multiset<std::string>> live_;
    std::string key_;
};

}  // namespace

std::unique_ptr<SleepInhibitor::Hold> FakeSleepInhibitor::hold(std::string_view what, std::string_view why) {
    if (refuse) return nullptr;
    std::string key(what);
    key += '|';
    key += why;
    return std::make_unique<FakeHold>(live_, std::move(key));
}

std::multiset<std::string> FakeSleepInhibitor::live() const { return *live_; }

PowerAssertionRegistry::PowerAssertionRegistry(core::Scheduler& scheduler, std::shared_ptr<SleepInhibitor> inhibitor)
    : scheduler_(scheduler), inhibitor_(std::move(inhibitor)) {}

PowerAssertionRegistry::~PowerAssertionRegistry() {
    for (auto& [id, entry] : entries_) entry.expiry.cancel();
}

void PowerAssertionRegistry::sweep() {
    const std::int64_t now = scheduler_.clock().uptimeMillis();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.deadlineUptimeMillis <= now) {
            it->second.expiry.cancel();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::int32_t PowerAssertionRegistry::create(const PowerAssertionProperties& properties, std::uint32_t& id) {
    sweep();
    const std::string* type = textAt(properties, kAssertTypeKey);
    const std::string* name = textAt(properties, kAssertNameKey);
    const std::string* action = textAt(properties, kTimeoutActionKey);
    const auto level = numberAt(properties, kAssertLevelKey);
    const auto timeout = numberAt(properties, kTimeoutSecondsKey);
    if (type == nullptr || name == nullptr || action == nullptr || !level || !timeout) return kAssertionBadArgument;
    const auto what = inhibitWhat(*type);
    // Only the release action is offered: a lapsed assertion must never linger.
    if (!what || *action != kTimeoutActionRelease || *level != 255.0) return kAssertionBadArgument;
    if (!std::isfinite(*timeout) || *timeout <= 0 || *timeout > 1e9) return kAssertionBadArgument;

    Entry entry;
    if (inhibitor_) {
        entry.hold = inhibitor_->hold(*what, *name);
        if (!entry.hold) return kAssertionRefused;
    }
    // Identifiers are never handed out twice in one process (wrapping skips 0 and live ones).
    while (nextId_ == 0 || entries_.count(nextId_) != 0) ++nextId_;
    const std::uint32_t assigned = nextId_++;
    const auto delay = static_cast<std::int64_t>(std::ceil(*timeout * 1000.0));
    entry.properties = properties;
    entry.deadlineUptimeMillis = scheduler_.clock().uptimeMillis() + delay;
    entry.expiry = scheduler_.callAfter(std::chrono::milliseconds(delay), [this, token = liveness_.token()] {
        if (token) sweep();
    });
    entries_.emplace(assigned, std::move(entry));
    id = assigned;
    return kAssertionSuccess;
}

std::optional<PowerAssertionProperties> PowerAssertionRegistry::properties(std::uint32_t id) {
    sweep();
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.properties;
}

std::int32_t PowerAssertionRegistry::release(std::uint32_t id) {
    sweep();
    auto it = entries_.find(id);
    if (it == entries_.end()) return kAssertionNotFound;
    it->second.expiry.cancel();
    entries_.erase(it);
    return kAssertionSuccess;
}

std::size_t PowerAssertionRegistry::liveCount() {
    sweep();
    return entries_.size();
}

std::vector<PowerAssertionProperties> PowerAssertionRegistry::live() {
    sweep();
    std::vector<PowerAssertionProperties> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry.properties);
    return out;
}

}  // namespace vantorel::platform
