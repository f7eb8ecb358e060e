#include "chat/chat_document_bridges.h"

#include "files/search/file_manager_permission.h"

namespace vantorel::chat {

namespace {

platform::FileReferenceURL referenceOf(const files::NativeFileLaunchReference& file) {
    return {file.path, file.device, file.inode};
}

class FileManagerRevealBridge final : public ChatRevealRequest {
public:
    explicit FileManagerRevealBridge(std::shared_ptr<files::VTFileManagerRevealRequest> request)
        : request_(std::move(request)) {}
    int sendFileReference(const files::NativeFileLaunchReference& file) override {
        return request_->sendFileReference(referenceOf(file));
    }
    void activateAfterReply(std::function<void(bool)> seen) override { request_->activateAfterReply(std::move(seen)); }

private:
    std::shared_ptr<files::VTFileManagerRevealRequest> request_;
};

}  // namespace

void useDesktopDocumentBridges(ChatDocumentServices& services, std::shared_ptr<platform::FileOpener> opener,
                               files::VTFileManagerRevealRequest::Platform reveal) {
    services.defaultHandler = [opener](const std::string& path) -> std::optional<std::string> {
        return opener ? opener->defaultHandler(path) : std::nullopt;
    };
    services.openDocument = [opener](const files::NativeFileLaunchReference& file, const std::string& handlerId,
                                     std::function<void(bool)> done) {
        const auto url = referenceOf(file);
        if (!opener || handlerId.empty() || !url.isFileReference() || !url.isStillAt()) return done(false);
        opener->open(url.path, handlerId, [url, done = std::move(done)](std::optional<std::string> error) {
            done(!error && url.isStillAt());
        });
    };
    services.prepareReveal = [reveal]() -> std::unique_ptr<ChatRevealRequest> {
        auto request = files::VTFileManagerRevealRequest::prepare(reveal);
        if (!request) return nullptr;
        return std::make_unique<FileManagerRevealBridge>(std::move(request));
    };
    // The file manager is the application whose windows its bus name's owner process shows.
    services.fileManagerBundle = [fileManager = reveal.fileManager,
                                  applications = reveal.applications]() -> std::optional<std::string> {
        if (!fileManager || !applications) return std::nullopt;
        const auto owner = fileManager->owner();
        if (!owner || owner->pid <= 0) return std::nullopt;
        const auto application = applications->application(owner->pid);
        if (!application) return std::nullopt;
        return application->bundleIdentifier;
    };
    services.fileManagerPermitted = [automation = reveal.automation] {
        return automation && files::VTFileManagerAutomationPermission(*automation, false) ==
                                 platform::FileManagerAutomation::kGranted;
    };
}

}  // namespace vantorel::chat
