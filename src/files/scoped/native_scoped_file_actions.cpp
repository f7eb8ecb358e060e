#include "files/scoped/native_scoped_file_actions.h"

#include <coroutine>

#include "core/async.h"
#include "core/background.h"
#include "core/failure.h"
#include "core/scheduler.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_operation_dispatcher.h"
#include "operations/native_typed_operation_ref.h"

namespace vantorel::files {

namespace {

using operations::NativeDesktopOperationSignal;
using operations::NativeDispatchError;
using operations::NativeDispatchFailure;
using EffectResult = authority::NativeOperationEffectResult;

[[noreturn]] void invalidCommand() { throw NativeDispatchFailure(NativeDispatchError::invalidCommand); }
[[noreturn]] void fail(const NativeFileAccessError& error) {
    if (const auto* file = std::get_if<NativeFileError>(&error)) throw core::NativeFailure<NativeFileError>(*file);
    throw core::NativeFailure<NativeFolderGrantError>(std::get<NativeFolderGrantError>(error));
}
[[noreturn]] void fail(const NativeScopedFileRegistry::Error& error) {
    if (const auto* own = std::get_if<NativeScopedFilesError>(&error))
        throw core::NativeFailure<NativeScopedFilesError>(*own);
    throw core::NativeFailure<NativeFolderGrantError>(std::get<NativeFolderGrantError>(error));
}

using core::Background;

// Runs `body` inside the scope's withCurrent; the body's failure (thrown) passes through.
template <typename F>
auto insideScope(NativeFolderScope& scope, F&& body) {
    using R = std::invoke_result_t<F&>;
    auto ran = scope.withCurrent(std::forward<F>(body));
    if (!ran) throw core::NativeFailure<NativeFolderGrantError>(ran.error());
    if constexpr (!std::is_void_v<R>) return std::move(*ran);
}

// What one prepared action holds and re-proves.
struct Action {
    std::shared_ptr<NativeScopedFileRegistry> registry;
    std::function<std::optional<NativeScopedFileTransportContext>()> currentTransport;
    protocol::NativeTypedOperation operation;
    protocol::NativeScopedFileActionProof proof;
    NativeScopedFileClientContext client;
    NativeScopedFileTicket ticket;
    std::shared_ptr<NativeFolderScope> scope;
    std::shared_ptr<NativeFileReference> reference;
    bool open = false;

    void check() const {
        const auto now = currentTransport ? currentTransport() : std::nullopt;
        if (!now || *now != client.transport) invalidCommand();
        auto resolved = registry->ticket(proof.fileId, client, proof.scopeFingerprint);
        if (!resolved) fail(resolved.error());
        if (*resolved != ticket || scope->fingerprint() != proof.scopeFingerprint)
            throw core::NativeFailure<NativeFileError>(NativeFileError::changed);
        if (auto launch = reference->launchReference(scope->checkedRootsInsideCurrent(), open); !launch)
            fail(launch.error());
    }
};

}  // namespace

NativeScopedFileActions::NativeScopedFileActions(core::Scheduler& scheduler,
                                                 std::shared_ptr<NativeScopedFileRegistry> registry, IO io)
    : scheduler_(scheduler), registry_(std::move(registry)), io_(std::move(io)) {
    if (!io_.prepareFile) io_.prepareFile = defaultPrepareFile(scheduler_);
}

namespace {

using FileResult = core::Expected<NativeScopedFileActions::PreparedFile, NativeFileAccessError>;

QCoro::Task<FileResult> openFile(core::Scheduler* scheduler, NativeFolderGrantContext context,
                                 NativeFileScope selection, std::filesystem::path url, std::string version) {
    Background<FileResult> work(
        *scheduler,
        [context = std::move(context), selection = std::move(selection), url = std::move(url),
         version = std::move(version)]() -> FileResult {
            auto scope = NativeFolderScope::make(context, selection);
            if (!scope) return core::unexpected(NativeFileAccessError(scope.error()));
            auto reference = NativeFileReference::make(url, (*scope)->checkedRoots(), version);
            if (!reference) return core::unexpected(reference.error());
            return NativeScopedFileActions::PreparedFile{*scope,
                                                         std::shared_ptr<NativeFileReference>(std::move(*reference))};
        });
    FileResult prepared = co_await work;
    co_return prepared;
}

}  // namespace

std::function<QCoro::Task<core::Expected<NativeScopedFileActions::PreparedFile, NativeFileAccessError>>(
    NativeFolderGrantContext, NativeFileScope, std::filesystem::path, std::string)>
NativeScopedFileActions::defaultPrepareFile(core::Scheduler& scheduler) {
    return [scheduler = &scheduler](NativeFolderGrantContext context, NativeFileScope selection,
                                    std::filesystem::path url, std::string version) {
        return openFile(scheduler, std::move(context), std::move(selection), std::move(url), std::move(version));
    };
}

void NativeScopedFileActions::useDesktopBridges(IO& io, std::shared_ptr<platform::FileOpener> opener,
                                                VTFileManagerRevealRequest::Platform reveal) {
    io.openReference = [opener](const platform::FileReferenceURL& url, std::function<void(bool)> done) {
        if (!opener) return done(false);
        VTOpenFileReference(*opener, url, std::move(done));
    };
    io.prepareReveal = [reveal = std::move(reveal)](std::shared_ptr<const NativeFileReference> file,
                                                    std::shared_ptr<NativeFolderScope> scope,
                                                    Check check) -> core::Expected<Effect, NativeFileError> {
        // The grant is re-proved by the action's check inside the scope; the reveal's own revision
        // test has nothing further to compare.
        return FileManagerReveal::prepare(
            reveal, std::move(file), std::string(),
            [scope] { return scope->checkedRootsInsideCurrent(); }, [] { return std::string(); }, std::move(check));
    };
}

QCoro::Task<NativeScopedFileActions::Effect> NativeScopedFileActions::prepare(protocol::NativeTypedOperation operation,
                                                                             const core::Cancellation* cancellation) {
    if (cancellation && cancellation->isCancelled()) throw operations::NativeOperationCancelled();
    const auto* scoped = std::get_if<protocol::NativeTypedOperation::ScopedFile>(&operation.payload);
    if (!scoped) invalidCommand();
    const auto transport = io_.currentTransport ? io_.currentTransport() : std::nullopt;
    if (!transport) invalidCommand();

    auto action = std::make_shared<Action>();
    action->registry = registry_;
    action->currentTransport = io_.currentTransport;
    action->operation = operation;
    action->proof = scoped->proof;
    action->open = scoped->open;
    action->client = {*transport, scoped->proof.connectionId};
    auto ticket = registry_->ticket(action->proof.fileId, action->client, action->proof.scopeFingerprint);
    if (!ticket) fail(ticket.error());
    if (ticket->version != action->proof.expectedVersion)
        throw core::NativeFailure<NativeFileError>(NativeFileError::changed);
    action->ticket = *ticket;
    if (!io_.folderContext) throw core::NativeFailure<NativeFolderGrantError>(NativeFolderGrantError::storage);
    auto context = io_.folderContext();
    if (!context) throw core::NativeFailure<NativeFolderGrantError>(context.error());
    auto prepared = co_await io_.prepareFile(*context, action->ticket.selection, action->ticket.url, action->ticket.version);
    if (!prepared) fail(prepared.error());
    if (cancellation && cancellation->isCancelled()) throw operations::NativeOperationCancelled();
    action->scope = prepared->first;
    action->reference = prepared->second;

    insideScope(*action->scope, [&] { action->check(); });

    Effect reveal;
    if (action->open) {
        if (!action->reference->canOpen()) throw core::NativeFailure<NativeFileError>(NativeFileError::unsupported);
    } else {
        if (!io_.prepareReveal) throw core::NativeFailure<NativeFileError>(NativeFileError::automation);
        auto made = io_.prepareReveal(action->reference, action->scope, [action] { action->check(); });
        if (!made) throw core::NativeFailure<NativeFileError>(made.error());
        reveal = std::move(*made);
    }

    auto& scheduler = scheduler_;
    auto openReference = io_.openReference;
    co_return Effect([action, reveal, openReference, &scheduler](
                         operations::NativeEffectFence& fence,
                         const operations::NativeDesktopOperationSignalCallback& signal) -> EffectResult {
        const auto binding = fence.desktopBinding(operations::NativeTypedOperationRef(action->operation));
        if (binding.actor != "agent" || binding.holder != action->proof.connectionId ||
            binding.accountId != action->client.transport.ownerId)
            invalidCommand();
        return insideScope(*action->scope, [&]() -> EffectResult {
            action->check();
            if (!action->open) return reveal(fence, signal);
            auto launch = action->reference->launchReference(action->scope->checkedRootsInsideCurrent(), true);
            if (!launch) fail(launch.error());
            const platform::FileReferenceURL url{launch->path, launch->device, launch->inode};
            fence.step([action] { action->check(); }, [&] {
                if (!openReference) invalidCommand();
                openReference(url, [action, signal, &scheduler](bool opened) {
                    scheduler.post([action, signal, opened] {
                        bool settled = opened;
                        try {
                            insideScope(*action->scope, [&] { action->check(); });
                        } catch (...) {
                            settled = false;
                        }
                        if (signal) signal(NativeDesktopOperationSignal::settled(settled));
                    });
                });
            });
            return EffectResult{EffectResult::Kind::accepted, std::nullopt};
        });
    });
}

}  // namespace vantorel::files
