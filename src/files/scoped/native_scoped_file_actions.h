#pragma once
// The typed operations "files:open" and "files:reveal" on a scoped-file ticket. The operation
// carries a proof (ticket, the version the browser saw, its client connection, the scope
// fingerprint), never a path; prepare resolves it through the registry, reopens the file confined
// to the granted roots and returns an effect that the typed-operation machinery runs inside its
// fence. Everything the action rests on (the connection, the ticket, the file, the grants) is
// checked again inside the effect and once more after an open finished.
//
// Failures are thrown as core::NativeFailure of NativeDispatchError (invalidCommand),
// NativeScopedFilesError, NativeFileError or NativeFolderGrantError. Main thread only; the
// actions object and the scheduler outlive every effect.

#include <QCoroTask>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/expected.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/search/file_manager_reveal.h"
#include "platform/file_opener.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::core {
class Cancellation;
class Scheduler;
}  // namespace vantorel::core

namespace vantorel::files {

class NativeScopedFileActions {
public:
    using Effect = FileManagerReveal::Effect;
    using Check = std::function<void()>;
    using PreparedFile = std::pair<std::shared_ptr<NativeFolderScope>, std::shared_ptr<NativeFileReference>>;

    struct IO {
        std::function<std::optional<NativeScopedFileTransportContext>()> currentTransport;
        std::function<core::Expected<NativeFolderGrantContext, NativeFolderGrantError>()> folderContext;
        // Opens the file reference with its default application; the completion on any thread.
        std::function<void(const platform::FileReferenceURL&, std::function<void(bool)>)> openReference;
        // The file manager's reveal of the held item; "FINDER_AUTOMATION_PERMISSION_REQUIRED" when
        // no reveal request can be made.
        std::function<core::Expected<Effect, NativeFileError>(std::shared_ptr<const NativeFileReference>,
                                                              std::shared_ptr<NativeFolderScope>, Check)>
            prepareReveal;
        // Opens the scope and holds the file at the version; defaultPrepareFile when left empty.
        std::function<QCoro::Task<core::Expected<PreparedFile, NativeFileAccessError>>(
            NativeFolderGrantContext, NativeFileScope, std::filesystem::path, std::string)>
            prepareFile;
    };

    NativeScopedFileActions(core::Scheduler& scheduler, std::shared_ptr<NativeScopedFileRegistry> registry, IO io);

    // A cancellation fired before the preparation or while the file is being opened fails it with
    // NativeOperationCancelled; the caller keeps the cancellation alive until the task ends.
    QCoro::Task<Effect> prepare(protocol::NativeTypedOperation operation,
                                const core::Cancellation* cancellation = nullptr);

    static std::function<QCoro::Task<core::Expected<PreparedFile, NativeFileAccessError>>(
        NativeFolderGrantContext, NativeFileScope, std::filesystem::path, std::string)>
    defaultPrepareFile(core::Scheduler& scheduler);

    // The file-search bridges as `openReference` and `prepareReveal`: VTOpenFileReference on the
    // opener, and FileManagerReveal whose every check is the action's own. The opener outlives them.
    static void useDesktopBridges(IO& io, std::shared_ptr<platform::FileOpener> opener,
                                  VTFileManagerRevealRequest::Platform reveal);

private:
    core::Scheduler& scheduler_;
    std::shared_ptr<NativeScopedFileRegistry> registry_;
    IO io_;
};

}  // namespace vantorel::files
