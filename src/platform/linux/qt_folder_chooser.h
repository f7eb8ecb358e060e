#pragma once
// The folder chooser as Qt's file dialog in directory mode (the desktop portal's chooser where the
// session offers one). It needs the widgets application object on a platform with a window
// system; without one (no interface yet, or Qt's offscreen or minimal platform, where a dialog
// could never be seen or finished) it shows nothing and answers as a cancel. One dialog at a time:
// a press while one is open brings it forward and answers that press as a cancel.

#include <QPointer>

#include "platform/folder_chooser.h"

class QFileDialog;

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
    void answerCancelled(Completion completion);

    core::Scheduler& scheduler_;
    QPointer<QFileDialog> open_;
};

}  // namespace vantorel::platform
