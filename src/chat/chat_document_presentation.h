#pragma once
// Documents named by a chat: the preview match (is this window its application's focused window,
// and does it show the file?) and the presentation that checks the ticket, reopens the file
// confined to the granted folders, opens it with its default application or reveals it in the
// file manager, waits for the window that shows it and delivers a verified preview. Every step
// that touches the file re-checks the ticket, the grant and the file. Main thread only.
//
// On X11 the focused window is _NET_ACTIVE_WINDOW when its _NET_WM_PID is the window's process.
// An opened document is shown when the window's title holds the file's own name or a process of
// that pid holds a descriptor on the file (/proc/<pid>/fd); a revealed one when the file manager's
// active window title begins with the name of the file's folder (its selection cannot be read).

#include <QCoroTask>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/chat_app_presentation.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_file_reference.h"
#include "files/scoped/native_scoped_file_registry.h"

namespace vantorel::platform {
class WindowSystem;
}

namespace vantorel::chat {

class ChatDocumentPreview {
public:
    // `fileManagerPermitted`: the file manager automation consent, asked without prompting.
    static bool matches(platform::WindowSystem& windows, const protocol::ShowAppWindow& window,
                        const std::filesystem::path& file, bool inFileManager,
                        const std::function<bool()>& fileManagerPermitted);
    // Whether a process of ours holds a descriptor on this device and inode.
    static bool holdsFile(std::int32_t pid, std::int64_t device, std::uint64_t inode);
};

// A prepared reveal in the file manager, for one file.
class ChatRevealRequest {
public:
    virtual ~ChatRevealRequest() = default;
    // ShowItems of the file; 1 when the file manager confirmed it.
    virtual int sendFileReference(const files::NativeFileLaunchReference& file) = 0;
    // Brings the file manager forward; `seen` gets whether its window was seen active (false when
    // it could not be asked), at once or later on the main thread.
    virtual void activateAfterReply(std::function<void(bool seen)> seen) = 0;
};

struct ChatDocumentServices {
    static constexpr std::string_view kFinderBundle = "com.apple.finder";

    std::shared_ptr<const ChatPresentationServices> presentation;
    std::shared_ptr<files::NativeScopedFileRegistry> registry;
    std::function<core::Expected<files::NativeFolderGrantContext, files::NativeFolderGrantError>()> folderContext;
    // The desktop id of the application that opens the file by default; none when none claims it.
    std::function<std::optional<std::string>(const std::string& path)> defaultHandler;
    // Opens the held file with that application; `done` runs later on the main thread.
    std::function<void(const files::NativeFileLaunchReference& file, const std::string& handlerId,
                       std::function<void(bool opened)> done)>
        openDocument;
    // A reveal request when the file manager may be automated now; none otherwise.
    std::function<std::unique_ptr<ChatRevealRequest>()> prepareReveal;
    // The desktop id of the file manager that reveals files (the bus name's owner).
    std::function<std::optional<std::string>()> fileManagerBundle;
    std::function<bool()> fileManagerPermitted;
};

// "documents:open" and "documents:show".
QCoro::Task<void> presentDocument(std::shared_ptr<const ChatDocumentServices> services, ChatDocumentTarget target,
                                  bool open, files::NativeScopedFileTransportContext transport,
                                  ChatPresenter::Check check, ChatPresenter::Deliver deliver);

// The presenter the coordinator installs: apps and documents over these services.
class ChatActionPresenter final : public ChatPresenter {
public:
    explicit ChatActionPresenter(std::shared_ptr<const ChatDocumentServices> services)
        : services_(std::move(services)) {}
    QCoro::Task<void> app(ChatAppTarget target, bool open, Check check, Deliver deliver) override;
    QCoro::Task<void> document(ChatDocumentTarget target, bool open, files::NativeScopedFileTransportContext transport,
                               Check check, Deliver deliver) override;

private:
    std::shared_ptr<const ChatDocumentServices> services_;
};

}  // namespace vantorel::chat
