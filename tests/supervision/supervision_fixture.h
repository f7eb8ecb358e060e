#pragma once
// Supervision on virtual time: an in-memory process table and window manager, running applications
// set by the test, and the local activity database in a temporary folder (reopened to play a
// restart).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/scheduler.h"
#include "support/counting_scheduler.h"
#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_window_system.h"
#include "platform/running_applications.h"
#include "storage/local_database.h"
#include "supervision/workflow_supervision_service.h"
#include "support/temp_home.h"

namespace vantorel::testing {

// The running applications are what the test says, whatever windows exist.
class FakeApplications final : public platform::RunningApplications {
public:
    std::vector<platform::RunningApplication> runningApplications() override {
        std::vector<platform::RunningApplication> out;
        for (const auto& [pid, app] : apps) out.push_back(app);
        return out;
    }
    std::map<std::int32_t, platform::RunningApplication> applicationsOf(const platform::WindowSnapshot&) override {
        return apps;
    }
    std::optional<platform::RunningApplication> application(std::int32_t pid) override {
        const auto found = apps.find(pid);
        if (found == apps.end()) return std::nullopt;
        return found->second;
    }
    std::optional<platform::RunningApplication> frontmostApplication() override { return std::nullopt; }
    bool isTerminated(std::int32_t pid) override { return apps.count(pid) == 0; }
    bool activate(std::int32_t, std::optional<std::uint32_t>) override { return false; }

    std::map<std::int32_t, platform::RunningApplication> apps;
};

class SupervisionRig {
public:
    SupervisionRig() { open(); }

    void open() { database = storage::LocalDatabase::open(folder.path() / "data", clock); }

    supervision::WorkflowSupervisionService& start() {
        service = std::make_unique<supervision::WorkflowSupervisionService>(
            counting, *database,
            supervision::SupervisionPlatform{processes ? processes : table, &windows, &applications, nullptr});
        service->onStateTransition = [this](const std::string& id, const std::string&, protocol::ActivityState from,
                                            protocol::ActivityState to, const protocol::ActivityEvidence&) {
            transitions.push_back(id + ":" + std::string(protocol::wireName(from)) + ">" +
                                  std::string(protocol::wireName(to)));
        };
        service->onActivityChanged = [this] { ++activityChanges; };
        return *service;
    }
    // Stops the service and the database as a quit would, and opens them again.
    supervision::WorkflowSupervisionService& restart() {
        service.reset();
        database.reset();
        open();
        return start();
    }

    // A regular application with its main process and one window.
    void launch(std::int32_t pid, const std::string& name, std::optional<std::string> bundleId = std::nullopt,
                const std::string& title = "", std::string processName = "") {
        table->add(pid, 1, processName.empty() ? name : processName);
        platform::RunningApplication app;
        app.pid = pid;
        app.localizedName = name;
        app.bundleIdentifier = std::move(bundleId);
        app.activationPolicy = platform::ActivationPolicy::regular;
        applications.apps[pid] = app;
        if (!title.empty()) addWindow(pid, title);
    }
    void quit(std::int32_t pid) {
        table->remove(pid);
        applications.apps.erase(pid);
        std::erase_if(windows.windows, [&](const auto& w) { return w.pid == pid; });
    }
    std::uint32_t addWindow(std::int32_t pid, const std::string& title, double width = 800, double height = 600) {
        platform::ClientWindow w;
        w.number = nextWindow++;
        w.pid = pid;
        w.title = title;
        w.kind = platform::WindowKind::normal;
        w.bounds = {10, 10, width, height};
        w.viewable = true;
        w.desktop = 0;
        windows.add(w);
        return w.number;
    }

    // Virtual time and the table's clock move together.
    void advance(std::chrono::milliseconds by) {
        table->advance(static_cast<std::uint64_t>(by.count()) * 1'000'000);
        scheduler.advance(by);
    }
    // Moves to the next firing of the supervision timer.
    void cycle() { advance(std::chrono::milliseconds(static_cast<std::int64_t>(*service->timerInterval() * 1000))); }

    const supervision::MonitoredSession& session(const std::string& id) const { return service->sessions().at(id); }

    core::LogCapture logs;
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    // What the service runs on: counts the timers it makes.
    vantorel::testing::CountingScheduler counting{scheduler};
    TempDir folder;
    std::unique_ptr<storage::LocalDatabase> database;
    std::shared_ptr<platform::FakeProcessTable> table = std::make_shared<platform::FakeProcessTable>();
    // Set: the service reads this table instead (a /proc tree).
    std::shared_ptr<platform::ProcessTable> processes;
    platform::FakeWindowSystem windows;
    FakeApplications applications;
    std::unique_ptr<supervision::WorkflowSupervisionService> service;
    std::vector<std::string> transitions;
    int activityChanges = 0;
    std::uint32_t nextWindow = 0x400001;
};

}  // namespace vantorel::testing
