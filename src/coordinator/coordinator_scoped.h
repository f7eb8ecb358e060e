#pragma once
// The scoped files and chat family: the transport that binds file tickets and their answers to one
// live connection, the receiver and action preparer built once around the one ticket registry
// ("SCOPED_FILE_ACCESS"), "CHAT_ACTION" with its executor, and the context-hint providers.

#include <QCoroTask>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_action_executor.h"
#include "chat/native_context_hint_source.h"
#include "files/scoped/native_scoped_file_actions.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "protocol/app_payloads.h"
#include "protocol/session_payloads.h"
#include "signaling/signaling_router.h"

namespace vantorel::files {
class FileLauncherService;
class FileManagerPermissionController;
class NativeFolderScope;
class NativeScopedFileRegistry;
}  // namespace vantorel::files

namespace vantorel::coordinator {

class CoordinatorDesktop;
class CoordinatorPermissions;
class CoordinatorSession;

class CoordinatorScoped : public std::enable_shared_from_this<CoordinatorScoped> {
public:
    struct Dependencies {
        // The desktop family: its resolver answers scoped desktop queries, its window inventory
        // names the running applications.
        CoordinatorDesktop& desktop;
        // The permissions family: without a folder under access a search needs Full Disk Access.
        CoordinatorPermissions& permissions;
        // No viewer-machine session holds the input and the protected capture is at rest.
        std::function<bool()> inputFree;
    };
    CoordinatorScoped(CoordinatorSession& session, Dependencies dependencies);
    ~CoordinatorScoped();

    // How the scoped-file receiver makes a file search confined to a request's folders; unset: its
    // searches answer "FILE_ACCESS_UNAVAILABLE".
    using ScopedLauncherFactory =
        std::function<std::unique_ptr<files::FileLauncherService>(std::shared_ptr<files::NativeFolderScope>)>;
    void setScopedLauncherFactory(ScopedLauncherFactory factory) { scopedLauncherFactory_ = std::move(factory); }
    // Fills in the file opener and the file-manager reveal the actions use; set before first use.
    using ScopedActionBridges = std::function<void(files::NativeScopedFileActions::IO&)>;
    void setScopedFileActionBridges(ScopedActionBridges bridges) { scopedActionBridges_ = std::move(bridges); }
    // The file manager's consent, tracked for its row in the interface: one controller with the
    // system's operations, made at start; nothing else uses it.
    void setFileManagerPermission(std::shared_ptr<files::FileManagerPermissionController> controller) {
        fileManagerPermission_ = std::move(controller);
    }
    const std::shared_ptr<files::FileManagerPermissionController>& fileManagerPermission() const {
        return fileManagerPermission_;
    }
    // Brings chat-named applications and documents forward; unset: those actions are unavailable.
    void setChatPresenter(std::shared_ptr<chat::ChatPresenter> presenter) { chatPresenter_ = std::move(presenter); }
    // Where context hints come from beyond the action history; an unset source contributes nothing.
    struct ContextHintSources {
        // The learned alias of a text, without counting a use.
        std::function<std::optional<protocol::ResolvedCandidate>(const std::string& text)> peekAlias;
        // The file registered under a path-search file id.
        std::function<std::optional<std::filesystem::path>(const std::string& fileId)> resolveFile;
        std::function<std::vector<protocol::InstalledAppEntry>()> installedApps;
        // The newest clipboard history items, at most `limit`.
        std::function<std::vector<chat::NativeContextHintSource::Clipboard>(int limit)> clipboardHistory;
    };
    void setContextHintSources(ContextHintSources sources) { hintSources_ = std::move(sources); }

    // The live, signed-in connection's identity that binds file tickets and their answers; none
    // unless connected with a session and the active account is the connection's.
    std::optional<signaling::NativeScopedFileTransportContext> currentScopedFileTransport() const;
    // The one ticket registry, and the receiver and action preparer over it (built on first use).
    const std::shared_ptr<files::NativeScopedFileRegistry>& scopedFileRegistry() const { return scopedFileRegistry_; }
    files::NativeScopedFileReceiver& scopedFileReceiver();
    files::NativeScopedFileActions& scopedFileActions();
    // The scoped-file receiver's providers. Both hold the family weakly: once it is gone the
    // seeds fail with FILE_ACCESS_UNAVAILABLE and revalidation answers an empty list.
    std::function<core::Expected<std::vector<files::NativeContextHintSeed>, std::string>(
        const files::NativeContextHintsQuery&)>
    contextSeeds();
    std::function<std::vector<files::NativeContextHintSeed>(std::vector<files::NativeContextHintSeed>)>
    validateContextSeeds();
    // For tests: the executor, made on the first accepted chat action.
    chat::ChatActionExecutor* chatActionExecutorIfMade() const { return chatActionExecutor_.get(); }

    void scopedFiles(const files::NativeScopedFilesRequest& request,
                     const signaling::NativeScopedFileTransportContext& transport, const signaling::Request& r);
    void chatAction(const chat::ChatActionRequest& request, const signaling::Request& r);

private:
    // The transport and folder-grant readers both scoped-file sides share, holding this weakly.
    template <typename IO>
    void fillScopedFileReaders(IO& io);
    class ChatPort;
    chat::ChatActionExecutor& chatActionExecutor();
    // An answer the receiver or the chat executor sends later, by the request id and the transport
    // the request arrived on: it goes out alongside the last request this family took, which is
    // bound to that connection unless the connection has been replaced since (then it is dropped).
    template <typename P>
    void answerArrived(const files::NativeScopedFileTransportContext& arrivedOn, protocol::MessageType type,
                       const std::string& requestId, const P& payload);
    // Whether a chat request admitted on `transport` still belongs to the live connection.
    bool chatActionCurrent(const files::NativeScopedFileTransportContext& transport, const std::string& deviceId,
                           const std::string& screenEpoch) const;
    static QCoro::Task<void> scopedFilesTask(std::shared_ptr<CoordinatorScoped> self,
                                             files::NativeScopedFilesRequest request,
                                             signaling::NativeScopedFileTransportContext transport);

    CoordinatorSession& session_;
    Dependencies deps_;
    std::optional<signaling::Request> lastArrived_;
    ScopedLauncherFactory scopedLauncherFactory_;
    ScopedActionBridges scopedActionBridges_;
    std::shared_ptr<files::FileManagerPermissionController> fileManagerPermission_;
    std::shared_ptr<files::NativeScopedFileRegistry> scopedFileRegistry_;
    std::unique_ptr<files::NativeScopedFileReceiver> scopedFileReceiver_;
    std::unique_ptr<files::NativeScopedFileActions> scopedFileActions_;
    std::unique_ptr<chat::ChatActionExecutor> chatActionExecutor_;
    std::shared_ptr<chat::ChatPresenter> chatPresenter_;
    ContextHintSources hintSources_;
};

}  // namespace vantorel::coordinator
