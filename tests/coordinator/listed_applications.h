#pragma once
// Running applications the test lists, each by process id. An activation is recorded and, when
// the test lets it succeed and the window manager follows it, brings the application to the front.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/running_applications.h"

namespace vantorel::testing {

class ListedApplications final : public platform::RunningApplications {
public:
    std::vector<platform::RunningApplication> runningApplications() override { return apps; }
    std::map<std::int32_t, platform::RunningApplication> applicationsOf(const platform::WindowSnapshot&) override {
        if (onLookup) onLookup();
        std::map<std::int32_t, platform::RunningApplication> out;
        for (const auto& a : apps) out[a.pid] = a;
        return out;
    }
    std::optional<platform::RunningApplication> application(std::int32_t pid) override {
        for (const auto& a : apps)
            if (a.pid == pid) return a;
        return std::nullopt;
    }
    std::optional<platform::RunningApplication> frontmostApplication() override {
        return front ? application(*front) : std::nullopt;
    }
    bool isTerminated(std::int32_t pid) override { return !application(pid); }
    bool activate(std::int32_t pid, std::optional<std::uint32_t>) override {
        activated.push_back(pid);
        if (!activates) return false;
        if (follows) front = pid;
        return true;
    }

    void add(std::int32_t pid, std::string name, platform::ActivationPolicy policy,
             std::optional<std::string> bundleId = std::nullopt) {
        platform::RunningApplication app;
        app.pid = pid;
        app.localizedName = std::move(name);
        app.activationPolicy = policy;
        app.bundleIdentifier = std::move(bundleId);
        apps.push_back(app);
    }

    std::vector<platform::RunningApplication> apps;
    std::optional<std::int32_t> front;
    bool activates = true;  // false: every activation fails
    bool follows = true;    // false: the window manager leaves the front where it was
    std::vector<std::int32_t> activated;
    // Runs at each look-up of a window list's owners.
    std::function<void()> onLookup;
};

}  // namespace vantorel::testing
