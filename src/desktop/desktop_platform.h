#pragma once
// What the desktop services reach of the operating system, handed down once by the composition
// root: the window system, the running applications and their accessibility windows, the
// installed desktop entries, the displays, the main-thread scheduler and the System Events
// automation consent.

namespace vantorel::core {
class Scheduler;
}
namespace vantorel::platform {
class WindowSystem;
class RunningApplications;
class WindowElements;
class DesktopEntries;
class DisplayList;
class SystemEventsAutomation;
}  // namespace vantorel::platform

namespace vantorel::desktop {

struct DesktopPlatform {
    core::Scheduler& scheduler;
    platform::WindowSystem& windows;
    platform::RunningApplications& applications;
    platform::WindowElements& elements;
    platform::DesktopEntries& entries;
    platform::DisplayList& displays;
    // Null: never permitted.
    platform::SystemEventsAutomation* automation = nullptr;
};

}  // namespace vantorel::desktop
