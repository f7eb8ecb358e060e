#pragma once
// The folder chooser as Qt's file dialog in directory mode (the desktop portal's chooser where the
// session offers one). It needs the widgets application object; without one (no interface yet)
// it shows nothing and answers as a cancel.

#include "platform/folder_chooser.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

class QtFolderChooser final : public FolderChooser {
public:
    // The answer without a window system is posted on the scheduler (the main thread's).
    explicit QtFolderChooser(core::Scheduler& scheduler) : scheduler_(scheduler) {}
    void chooseFolders(const Request& request, Completion completion) override;

private:
    core::Scheduler& scheduler_;
};

}  // namespace vantorel::platform
