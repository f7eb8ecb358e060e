#pragma once
// In-memory facilities for tests: set their answers through the typed members, then hand
// facilities() to the code under test.

#include <memory>

#include "platform/facilities.h"
#include "platform/fake/fake_accessibility_trust.h"
#include "platform/fake/fake_display_list.h"
#include "platform/fake/fake_event_poster.h"
#include "platform/fake/fake_folder_chooser.h"
#include "platform/fake/fake_full_disk_access.h"
#include "platform/fake/fake_machine_architecture.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_pointer_location.h"
#include "platform/fake/fake_screen_capture_access.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"

namespace vantorel::platform {

struct FakeFacilities {
    std::shared_ptr<FakeScreenCaptureAccess> screenCapture = std::make_shared<FakeScreenCaptureAccess>();
    std::shared_ptr<FakeAccessibilityTrust> accessibility = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeFullDiskAccess> fullDiskAccess = std::make_shared<FakeFullDiskAccess>();
    std::shared_ptr<FakeDisplayList> displays = std::make_shared<FakeDisplayList>();
    std::shared_ptr<FakeMachineArchitecture> machineArchitecture = std::make_shared<FakeMachineArchitecture>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeSecretStore> secretStore = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeEventPoster> eventPoster = std::make_shared<FakeEventPoster>();
    std::shared_ptr<FakeFolderChooser> folderChooser = std::make_shared<FakeFolderChooser>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakePointerLocation> pointerLocation = std::make_shared<FakePointerLocation>();

    Facilities facilities() const {
        // Named members: new facilities join without shifting the others.
        return Facilities{.screenCapture = screenCapture,
                          .accessibility = accessibility,
                          .fullDiskAccess = fullDiskAccess,
                          .displays = displays,
                          .machineArchitecture = machineArchitecture,
                          .workspace = workspace,
                          .secretStore = secretStore,
                          .eventPoster = eventPoster,
                          .folderChooser = folderChooser,
                          .pasteboard = pasteboard,
                          .pointerLocation = pointerLocation};
    }
};

}  // namespace vantorel::platform
