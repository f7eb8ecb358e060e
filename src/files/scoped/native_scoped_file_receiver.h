#pragma once
// NativeScopedFileReceiver executes one decoded "SCOPED_FILE_ACCESS" request and answers it with
// exactly one NativeScopedFilesResponse, or with nothing when the signalling connection that
// delivered it is no longer the current one (tested on entry, after every wait and before every
// reply). Its only state is four in-flight marks: one desktop-targets, one context-hints, one
// search-or-projects and two reads at a time; a request over a limit is answered "TRANSFER_BUSY".
//
// File-system work (opening the scope, project discovery, metadata and chunk reads) runs as
// background work of the scheduler and resumes on the main thread. Everything else, and every
// member, is main-thread only. The receiver outlives the requests it handles. It writes no log.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_context_hints.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/scoped/native_scoped_files_request.h"
#include "files/scoped/native_scoped_files_response.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::files {

class FileLauncherService;

class NativeScopedFileReceiver {
public:
    // A refusal code ("FILE_ACCESS_UNAVAILABLE", a grant or file error's raw value, …).
    using Code = std::string;

    struct IO {
        // The connection current now; none when there is none.
        std::function<std::optional<NativeScopedFileTransportContext>()> currentTransport;
        std::function<core::Expected<NativeFolderGrantContext, NativeFolderGrantError>()> folderContext;
        // False: no search may run ("FULL_DISK_ACCESS_REQUIRED").
        std::function<bool()> canSearch;
        // Whether a selection names a grant still held whose folder is not under access now. A
        // search stopped by canSearch answers such a selection for its grants instead.
        std::function<core::Expected<bool, NativeFolderGrantError>(const NativeFileScope&)> namesGrantOutOfAccess;
        // Delivers one reply under the request id, to the connection the request arrived on.
        std::function<void(const NativeScopedFilesResponse&, const std::string& requestId,
                           const NativeScopedFileTransportContext& arrivedOn)>
            send;
        std::function<QCoro::Task<core::Expected<NativeDesktopTargetsResult, Code>>(NativeDesktopTargetsQuery)>
            resolveDesktop;
        std::function<core::Expected<std::vector<NativeContextHintSeed>, Code>(const NativeContextHintsQuery&)>
            contextSeeds;
        std::function<std::vector<NativeContextHintSeed>(std::vector<NativeContextHintSeed>)> validateContextSeeds;
        // Opens the scope a request names; defaultPrepareScope when left empty.
        std::function<QCoro::Task<core::Expected<std::shared_ptr<NativeFolderScope>, NativeFileAccessError>>(
            NativeFolderGrantContext, NativeFileScope)>
            prepareScope;
        // NativeContextHints preparation (rows from seeds, file rows held inside the scope, if any).
        // Until the chat area provides it, context hints are answered "FILE_ACCESS_UNAVAILABLE".
        std::function<QCoro::Task<core::Expected<std::shared_ptr<NativeContextHints>, Code>>(
            std::shared_ptr<NativeFolderScope>, std::vector<NativeContextHintSeed>)>
            prepareHints;
        // A file launcher confined to a request's scope.
        std::function<std::unique_ptr<FileLauncherService>(std::shared_ptr<NativeFolderScope>)> makeLauncher;
    };

    static constexpr std::int64_t kMaxReads = 2;
    static constexpr std::string_view kFullDiskAccessRequired = "FULL_DISK_ACCESS_REQUIRED";

    // `clock` times project discovery; scheduler and registry outlive the receiver.
    NativeScopedFileReceiver(core::Scheduler& scheduler, IO io, std::shared_ptr<NativeScopedFileRegistry> registry);

    QCoro::Task<> handle(NativeScopedFilesRequest request, NativeScopedFileTransportContext expectedTransport);

    // NativeFolderScope::make in background work, resumed on the main thread.
    static std::function<QCoro::Task<core::Expected<std::shared_ptr<NativeFolderScope>, NativeFileAccessError>>(
        NativeFolderGrantContext, NativeFileScope)>
    defaultPrepareScope(core::Scheduler& scheduler);

    NativeScopedFileRegistry& registry() { return *registry_; }
    bool searchInFlight() const { return searchInFlight_; }
    std::int64_t readsInFlight() const { return readsInFlight_; }
    bool desktopInFlight() const { return desktopInFlight_; }
    bool contextInFlight() const { return contextInFlight_; }

private:
    struct Run;

    Code searchRefused(const NativeFileScope& selection) const;
    QCoro::Task<> desktopTargets(Run& run);
    QCoro::Task<> contextHints(Run& run);
    QCoro::Task<> scoped(Run& run);
    Code unopenedScope(const Run& run, const NativeFileAccessError& error);
    QCoro::Task<std::optional<Code>> search(Run& run, std::shared_ptr<NativeFolderScope> scope);
    QCoro::Task<std::optional<Code>> projects(Run& run, std::shared_ptr<NativeFolderScope> scope);
    std::optional<Code> answerMatches(Run& run, const NativeFolderScope& scope,
                                      const std::vector<NativeScopedFileMatch>& matches, bool projects);
    QCoro::Task<std::optional<Code>> read(Run& run, std::shared_ptr<NativeFolderScope> scope);

    core::Scheduler& scheduler_;
    IO io_;
    std::shared_ptr<NativeScopedFileRegistry> registry_;
    bool contextInFlight_ = false;
    bool desktopInFlight_ = false;
    bool searchInFlight_ = false;
    std::int64_t readsInFlight_ = 0;
};

}  // namespace vantorel::files
