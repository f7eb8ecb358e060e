#pragma once
// What this computer and this process can do at the moment the snapshot is taken: three
// permissions and three facts about the hardware.

#include <string>

namespace vantorel::platform {
struct Facilities;
}

namespace vantorel::config {

struct AgentCapabilities {
    bool hasScreenCapture = false;
    bool hasAccessibility = false;
    bool hasFullDiskAccess = false;
    bool hasMultiDisplay = false;
    bool hasBuiltInDisplay = false;
    bool isAppleSilicon = false;

    // Runs every probe in field order on the calling (main) thread. Never fails: a probe that
    // cannot decide, or a missing facility, answers false.
    static AgentCapabilities resolve(const platform::Facilities& facilities);

    // "screenCapture=✅ accessibility=❌ ... silicon=—": "✅" for true; for false "❌" on the three
    // permissions and "—" on the three hardware facts.
    std::string summary() const;
};

}  // namespace vantorel::config
