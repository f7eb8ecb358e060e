#include "files/scoped/native_scoped_file_receiver.h"

#include <coroutine>
#include <map>
#include <utility>

#include "core/background.h"
#include "core/scheduler.h"
#include "files/scoped/native_scoped_file_read.h"
#include "files/scoped/native_scoped_projects.h"
#include "files/search/file_launcher_service.h"
#include "files/search/native_file_search_error.h"

namespace vantorel::files {

namespace {

using Op = NativeScopedFilesOperation;
using Code = NativeScopedFileReceiver::Code;

using core::Background;

Code code(NativeScopedFilesError error) { return std::string(toString(error)); }
Code code(const NativeFileAccessError& error) { return std::string(toString(error)); }
Code code(const NativeScopedSearchError& error) { return std::string(toString(error)); }
Code code(const NativeScopedFileRegistry::Error& error) {
    return std::visit([](auto value) { return std::string(toString(value)); }, error);
}

// Context hints keep only grant and file codes.
Code hintsCode(const Code& raw) {
    if (folderGrantErrorFromRaw(raw) || fileErrorFromRaw(raw)) return raw;
    return code(NativeScopedFilesError::unavailable);
}

// Releases a mark on every way out.
struct Release {
    std::function<void()> release;
    ~Release() {
        if (release) release();
    }
};

}  // namespace

struct NativeScopedFileReceiver::Run {
    NativeScopedFileReceiver& receiver;
    NativeScopedFilesRequest request;
    NativeScopedFileTransportContext expected;

    const NativeScopedFilesPayload& payload() const { return request.payload; }
    Op operation() const { return request.payload.operation; }
    NativeScopedFileClientContext client() const { return {expected, payload().connectionId.value_or("")}; }
    std::optional<std::string> fingerprint() const {
        if (!payload().fileScope) return std::nullopt;
        return payload().fileScope->fingerprint;
    }

    bool current() const {
        if (!receiver.io_.currentTransport) return false;
        const auto now = receiver.io_.currentTransport();
        return now && *now == expected;
    }
    void send(const NativeScopedFilesResponse& response) const {
        if (current() && receiver.io_.send) receiver.io_.send(response, request.requestId, expected);
    }
    void fail(const Code& error) const { send(NativeScopedFilesResponse::refusal(operation(), error, fingerprint())); }
    NativeScopedFilesResponse answer() const { return NativeScopedFilesResponse::answer(operation()); }
};

NativeScopedFileReceiver::NativeScopedFileReceiver(core::Scheduler& scheduler, IO io,
                                                   std::shared_ptr<NativeScopedFileRegistry> registry)
    : scheduler_(scheduler), io_(std::move(io)), registry_(std::move(registry)) {
    if (!io_.prepareScope) io_.prepareScope = defaultPrepareScope(scheduler_);
}

namespace {

using ScopeResult = core::Expected<std::shared_ptr<NativeFolderScope>, NativeFileAccessError>;

// A plain coroutine (not a lambda) holding its awaitable by name.
QCoro::Task<ScopeResult> openScope(core::Scheduler* scheduler, NativeFolderGrantContext context, NativeFileScope scope) {
    Background work(*scheduler, [context = std::move(context), scope = std::move(scope)]() -> ScopeResult {
        auto made = NativeFolderScope::make(context, scope);
        if (!made) return core::unexpected(NativeFileAccessError(made.error()));
        return *made;
    });
    ScopeResult opened = co_await work;
    co_return opened;
}

}  // namespace

std::function<QCoro::Task<core::Expected<std::shared_ptr<NativeFolderScope>, NativeFileAccessError>>(
    NativeFolderGrantContext, NativeFileScope)>
NativeScopedFileReceiver::defaultPrepareScope(core::Scheduler& scheduler) {
    return [scheduler = &scheduler](NativeFolderGrantContext context, NativeFileScope scope) {
        return openScope(scheduler, std::move(context), std::move(scope));
    };
}

QCoro::Task<> NativeScopedFileReceiver::handle(NativeScopedFilesRequest request,
                                               NativeScopedFileTransportContext expectedTransport) {
    Run run{*this, std::move(request), std::move(expectedTransport)};
    if (!run.current()) co_return;
    const auto& payload = run.payload();
    const auto invalid = code(NativeScopedFilesError::invalid);
    const auto busy = code(NativeScopedFilesError::busy);
    if (payload.version != 1) {
        run.fail(invalid);
        co_return;
    }
    const bool client = payload.connectionId && NativeScopedFilesRequest::identifier(*payload.connectionId);
    switch (run.operation()) {
        case Op::capabilities: {
            auto response = run.answer();
            response.capabilities = NativeScopedFileCapabilities{};
            run.send(response);
            co_return;
        }
        case Op::desktopTargets: {
            if (!payload.desktop || !client) co_return run.fail(invalid);
            if (desktopInFlight_) co_return run.fail(busy);
            desktopInFlight_ = true;
            Release release{[this] { desktopInFlight_ = false; }};
            co_await desktopTargets(run);
            co_return;
        }
        case Op::contextHints: {
            if (!payload.hints || !client) co_return run.fail(invalid);
            if (contextInFlight_) co_return run.fail(busy);
            contextInFlight_ = true;
            Release release{[this] { contextInFlight_ = false; }};
            co_await contextHints(run);
            co_return;
        }
        case Op::search:
        case Op::projects: {
            if (!payload.fileScope || !client) co_return run.fail(invalid);
            if (searchInFlight_) co_return run.fail(busy);
            if (!io_.canSearch || !io_.canSearch()) co_return run.fail(searchRefused(*payload.fileScope));
            searchInFlight_ = true;
            Release release{[this] { searchInFlight_ = false; }};
            co_await scoped(run);
            co_return;
        }
        case Op::metadata:
        case Op::chunk: {
            if (!payload.fileScope || !client) co_return run.fail(invalid);
            if (readsInFlight_ >= kMaxReads) co_return run.fail(busy);
            ++readsInFlight_;
            Release release{[this] { --readsInFlight_; }};
            co_await scoped(run);
            co_return;
        }
    }
}

// The answer of a search the Full Disk Access gate stops. A selection of grants still held, none of
// them under access, is answered for those grants: Full Disk Access would not bring them back.
Code NativeScopedFileReceiver::searchRefused(const NativeFileScope& selection) const {
    if (io_.namesGrantOutOfAccess) {
        const auto named = io_.namesGrantOutOfAccess(selection);
        if (!named) return code(NativeFileAccessError(named.error()));
        if (*named) return code(NativeFileAccessError(NativeFolderGrantError::expired));
    }
    return std::string(kFullDiskAccessRequired);
}

QCoro::Task<> NativeScopedFileReceiver::desktopTargets(Run& run) {
    const auto unavailable = code(NativeScopedFilesError::unavailable);
    if (!io_.resolveDesktop) co_return run.fail(unavailable);
    auto resolved = co_await io_.resolveDesktop(*run.payload().desktop);
    if (!run.current()) co_return;
    if (!resolved) co_return run.fail(unavailable);
    auto response = run.answer();
    response.desktopTargets = std::move(*resolved);
    run.send(response);
}

QCoro::Task<> NativeScopedFileReceiver::contextHints(Run& run) {
    const auto& payload = run.payload();
    const auto unavailable = code(NativeScopedFilesError::unavailable);
    std::shared_ptr<NativeFolderScope> scope;
    if (payload.fileScope) {
        auto context = io_.folderContext ? io_.folderContext()
                                         : core::Expected<NativeFolderGrantContext, NativeFolderGrantError>(
                                               core::unexpected(NativeFolderGrantError::storage));
        if (!context) co_return run.fail(code(NativeFileAccessError(context.error())));
        auto opened = co_await io_.prepareScope(*context, *payload.fileScope);
        if (!run.current()) co_return;
        if (!opened) co_return run.fail(code(opened.error()));
        scope = std::move(*opened);
    }
    if (!io_.contextSeeds || !io_.prepareHints) co_return run.fail(unavailable);
    auto seeds = io_.contextSeeds(*payload.hints);
    if (!seeds) co_return run.fail(hintsCode(seeds.error()));
    auto prepared = co_await io_.prepareHints(scope, std::move(*seeds));
    if (!run.current()) co_return;
    if (!prepared) co_return run.fail(hintsCode(prepared.error()));
    auto validated = io_.validateContextSeeds ? io_.validateContextSeeds((*prepared)->seeds()) : (*prepared)->seeds();
    std::map<std::string, NativeContextHintSeed> keyed;
    for (auto& seed : validated) keyed.emplace(seed.key, std::move(seed));
    auto delivered = (*prepared)->withCurrentHints(
        keyed, payload.hints->limit, *registry_, run.client(), payload.fileScope,
        [&](const std::vector<NativeContextHint>& hints) {
            auto response = run.answer();
            response.scopeFingerprint = run.fingerprint();
            response.contextHints = hints;
            run.send(response);
        });
    if (!delivered) run.fail(hintsCode(delivered.error()));
}

QCoro::Task<> NativeScopedFileReceiver::scoped(Run& run) {
    auto context = io_.folderContext ? io_.folderContext()
                                     : core::Expected<NativeFolderGrantContext, NativeFolderGrantError>(
                                           core::unexpected(NativeFolderGrantError::storage));
    if (!context) co_return run.fail(code(NativeFileAccessError(context.error())));
    auto opened = co_await io_.prepareScope(*context, *run.payload().fileScope);
    if (!run.current()) co_return;
    if (!opened) co_return run.fail(unopenedScope(run, opened.error()));
    std::optional<Code> failure;
    switch (run.operation()) {
        case Op::search: failure = co_await search(run, std::move(*opened)); break;
        case Op::projects: failure = co_await projects(run, std::move(*opened)); break;
        default: failure = co_await read(run, std::move(*opened)); break;
    }
    if (failure) run.fail(*failure);
}

// A scope built now finds a folder that is not the one granted only unavailable; a read of a ticket
// issued beneath such a folder is answered for the ticket, whose grant ended with the folder.
NativeScopedFileReceiver::Code NativeScopedFileReceiver::unopenedScope(const Run& run,
                                                                      const NativeFileAccessError& error) {
    const auto* grant = std::get_if<NativeFolderGrantError>(&error);
    const bool read = run.operation() == Op::metadata || run.operation() == Op::chunk;
    if (grant && *grant == NativeFolderGrantError::unavailable && read && run.payload().fileId) {
        const auto& payload = run.payload();
        const auto ticket = registry_->ticket(*payload.fileId, run.client(), payload.fileScope->fingerprint);
        if (!ticket && std::holds_alternative<NativeFolderGrantError>(ticket.error())) return code(ticket.error());
    }
    return code(error);
}

QCoro::Task<std::optional<Code>> NativeScopedFileReceiver::search(Run& run, std::shared_ptr<NativeFolderScope> scope) {
    const auto& payload = run.payload();
    if (!payload.search) co_return code(NativeScopedFilesError::invalid);
    if (!io_.makeLauncher) co_return code(NativeScopedFilesError::unavailable);
    auto launcher = io_.makeLauncher(scope);
    if (!launcher) co_return code(NativeScopedFilesError::unavailable);
    auto matches = co_await launcher->searchScopedCandidates(*payload.search);
    if (!run.current()) co_return std::nullopt;
    if (!matches) co_return code(matches.error());
    NativeScopedFileSearch found(scope, std::move(*matches));
    std::optional<Code> failure;
    auto ran = found.withCurrentMatches([&](const std::vector<NativeScopedFileMatch>& current) {
        failure = answerMatches(run, *scope, current, false);
    });
    if (!ran) co_return code(ran.error());
    co_return failure;
}

// Issues the matches' tickets and sends them as the answer; a refused install is the run's failure.
std::optional<NativeScopedFileReceiver::Code> NativeScopedFileReceiver::answerMatches(
    Run& run, const NativeFolderScope& scope, const std::vector<NativeScopedFileMatch>& matches, bool projects) {
    auto entries = registry_->install(matches, run.client(), *run.payload().fileScope, projects);
    if (!entries) return code(entries.error());
    auto response = run.answer();
    response.scopeFingerprint = scope.fingerprint();
    response.results = std::move(*entries);
    run.send(response);
    return std::nullopt;
}

QCoro::Task<std::optional<Code>> NativeScopedFileReceiver::projects(Run& run, std::shared_ptr<NativeFolderScope> scope) {
    const auto& payload = run.payload();
    if (!payload.query || !payload.limit) co_return code(NativeScopedFilesError::invalid);
    const auto& clock = scheduler_.clock();
    Background work(scheduler_, [&clock, scope, query = *payload.query, limit = *payload.limit] {
        return NativeScopedProjects::collect(clock, scope, query, limit, NativeScopedProjects::Limits{});
    });
    auto collected = co_await work;
    if (!run.current()) co_return std::nullopt;
    if (!collected) co_return code(collected.error());
    std::optional<Code> failure;
    auto ran = (*collected)->withCurrentMatches([&](const std::vector<NativeScopedFileMatch>& matches) {
        failure = answerMatches(run, *scope, matches, true);
    });
    if (!ran) co_return code(ran.error());
    co_return failure;
}

QCoro::Task<std::optional<Code>> NativeScopedFileReceiver::read(Run& run, std::shared_ptr<NativeFolderScope> scope) {
    const auto& payload = run.payload();
    const auto invalid = code(NativeScopedFilesError::invalid);
    const bool chunk = run.operation() == Op::chunk;
    if (!payload.fileId) co_return invalid;
    if (chunk && (!payload.offset || !payload.limit || (*payload.offset != 0 && !payload.expectedVersion)))
        co_return invalid;
    auto ticket = registry_->ticket(*payload.fileId, run.client(), scope->fingerprint());
    if (!ticket) co_return code(ticket.error());
    if (chunk && payload.expectedVersion && *payload.expectedVersion != ticket->version)
        co_return std::string(toString(NativeFileError::changed));

    if (!chunk) {
        Background work(scheduler_, [scope, url = ticket->url, version = ticket->version] {
            return NativeScopedFileMetadata::make(scope, url, version);
        });
        auto made = co_await work;
        if (!run.current()) co_return std::nullopt;
        if (!made) co_return code(made.error());
        auto ran = (*made)->withCurrentResult([&](const FileMetadataResult& result) {
            auto response = run.answer();
            response.scopeFingerprint = scope->fingerprint();
            response.fileName = result.fileName;
            response.kind = result.kind;
            response.sizeBytes = result.sizeBytes;
            response.version = result.version;
            response.canOpen = result.canOpen;
            run.send(response);
        });
        if (!ran) co_return code(ran.error());
        co_return std::nullopt;
    }

    Background work(scheduler_, [scope, url = ticket->url, version = ticket->version,
                                          offset = *payload.offset, limit = *payload.limit] {
        return NativeScopedFileChunk::make(scope, url, offset, limit, version);
    });
    auto made = co_await work;
    if (!run.current()) co_return std::nullopt;
    if (!made) co_return code(made.error());
    std::optional<Code> failure;
    auto ran = (*made)->withCurrentResult([&](const FileChunkResult& result) {
        if (!result.success) {
            failure = result.error.value_or(code(NativeScopedFilesError::unavailable));
            return;
        }
        auto response = run.answer();
        response.scopeFingerprint = scope->fingerprint();
        response.fileName = result.fileName;
        response.mimeType = result.mimeType;
        response.version = result.version;
        response.offset = result.offset;
        response.nextOffset = result.nextOffset;
        response.totalBytes = result.totalBytes;
        response.eof = result.eof;
        response.dataBase64 = result.dataBase64;
        run.send(response);
    });
    if (!ran) co_return code(ran.error());
    co_return failure;
}

}  // namespace vantorel::files
