#pragma once
// The desktop services over an in-memory window manager, desktop entries and displays, on virtual
// time: windows are added with their owner process, and coroutines run until they finish.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/scheduler.h"
#include "desktop/desktop_platform.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_display_list.h"
#include "platform/fake/fake_window_system.h"
#include "platform/running_applications.h"
#include "platform/system_events_automation.h"
#include "platform/window_elements.h"
#include "support/task_runner.h"

namespace vantorel::testing {

// Counts the accessibility reads (the inventory's probes).
class CountingElements final : public platform::WindowElements {
public:
    explicit CountingElements(platform::WindowSystem& windows) : inner(windows) {}
    std::optional<std::vector<platform::WindowElement>> windowsOf(std::int32_t pid,
                                                                  const platform::WindowSnapshot* current) override {
        ++reads[pid];
        if (unreadable.count(pid) != 0) return std::nullopt;
        return inner.windowsOf(pid, current);
    }
    std::optional<platform::WindowElement> focusedWindowOf(std::int32_t pid) override {
        return inner.focusedWindowOf(pid);
    }
    std::optional<platform::WindowElement> mainWindowOf(std::int32_t pid) override { return inner.mainWindowOf(pid); }

    platform::ClientWindowElements inner;
    std::map<std::int32_t, int> reads;
    std::set<std::int32_t> unreadable;
};

class FixedAutomation final : public platform::SystemEventsAutomation {
public:
    bool isPermitted() override { return permitted; }
    bool permitted = false;
};

struct FakeDesktop {
    FakeDesktop() {
        displays.attach("DP-1");
    }

    // A normal, viewable window on desktop 0 of the process, top of the stack.
    platform::ClientWindow& window(std::uint32_t number, std::int32_t pid, const std::string& wmClass,
                                   const std::string& title, platform::WindowFrame frame = {100, 100, 400, 300}) {
        live.insert(pid);
        platform::ClientWindow w;
        w.number = number;
        w.pid = pid;
        w.className = wmClass;
        w.instanceName = wmClass;
        w.title = title;
        w.bounds = frame;
        w.kind = platform::WindowKind::normal;
        w.viewable = true;
        w.desktop = 0;
        return windows.add(std::move(w));
    }

    // An installed application whose windows carry this class.
    platform::DesktopEntry& entry(const std::string& id, const std::string& name, const std::string& wmClass) {
        platform::DesktopEntry e;
        e.id = id;
        e.name = name;
        e.path = "/usr/share/applications/" + id;
        e.startupWMClass = wmClass;
        entries.list.push_back(std::move(e));
        return entries.list.back();
    }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    platform::FakeWindowSystem windows;
    platform::FakeDesktopEntries entries;
    platform::FakeDisplayList displays;
    std::set<std::int32_t> live;
    platform::WindowOwnerApplications applications{windows, entries,
                                                   [this](std::int32_t pid) { return live.count(pid) != 0; }};
    CountingElements elements{windows};
    FixedAutomation automation;
    desktop::DesktopPlatform platform{scheduler, windows, applications, elements, entries, displays, &automation};
};

}  // namespace vantorel::testing
