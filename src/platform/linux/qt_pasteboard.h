#pragma once
// The clipboard as Qt's X11 clipboard (the CLIPBOARD selection). The change count is raised on
// QClipboard::changed for that selection, which Qt's X11 backend emits for every new owner it is
// told of through XFixes, and for the agent's own writes. Without an X display (another Qt
// platform, or no GUI application object) the clipboard reads empty and refuses every write.

#include <memory>

#include "platform/pasteboard.h"

class QClipboard;
class QObject;

namespace vantorel::platform {

class QtPasteboard final : public Pasteboard {
public:
    // Main thread, after the application object exists.
    QtPasteboard();
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    // An X clipboard is reachable.
    bool available() const { return clipboard_ != nullptr; }

    std::int64_t changeCount() override { return changeCount_; }
    std::vector<std::string> types() override;
    std::optional<std::string> data(std::string_view type) override;
    std::optional<std::string> text() override;
    std::vector<std::filesystem::path> fileURLs() override;
    bool write(const PasteboardContent& content) override;
    bool clear() override;

private:
    QClipboard* clipboard_ = nullptr;
    std::unique_ptr<QObject> context_;
    std::int64_t changeCount_ = 0;
};

}  // namespace vantorel::platform
