#include "chat/native_context_hints.h"

#include <cmath>
#include <variant>

#include "core/scheduler.h"
#include "files/search/native_scoped_file_match.h"

namespace vantorel::chat {

namespace {

using files::NativeFileAccessError;
using files::NativeFileError;
using files::NativeFolderGrantError;

NativeContextHintsError codeOf(const NativeFileAccessError& error) { return {std::string(files::toString(error))}; }
NativeContextHintsError codeOf(NativeFolderGrantError error) { return {std::string(files::toString(error))}; }

// Refusals that drop one seed; anything else ends the request.
bool dropsSeed(const NativeFileAccessError& error) {
    const auto* file = std::get_if<NativeFileError>(&error);
    return file && (*file == NativeFileError::permission || *file == NativeFileError::unreadable ||
                    *file == NativeFileError::sensitive);
}

}  // namespace

QCoro::Task<core::Expected<std::shared_ptr<NativeContextHints>, NativeContextHintsError>> NativeContextHints::prepare(
    core::Scheduler& scheduler, std::shared_ptr<files::NativeFolderScope> scope, std::vector<Seed> seeds) {
    using Result = core::Expected<std::shared_ptr<NativeContextHints>, NativeContextHintsError>;
    if (seeds.size() > kMaxSeeds)
        co_return core::unexpected(NativeContextHintsError{std::string(files::toString(files::NativeScopedFilesError::invalid))});
    // Shared with the background work, so nothing it touches lives in the suspended frame.
    struct State {
        std::shared_ptr<files::NativeFolderScope> scope;
        std::vector<Seed> seeds;
        std::optional<Result> result;
    };
    struct Awaiter {
        core::Scheduler* scheduler;
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            const core::Clock* clock = &scheduler->clock();
            scheduler->runInBackground(
                [state = state, clock] {
                    state->result.emplace(prepareNow(std::move(state->scope), std::move(state->seeds),
                                                     [clock] { return clock->uptimeMillis(); }));
                },
                [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    auto state = std::make_shared<State>();
    state->scope = std::move(scope);
    state->seeds = std::move(seeds);
    Awaiter awaiter{&scheduler, state};
    co_await awaiter;
    co_return std::move(*state->result);
}

core::Expected<std::shared_ptr<NativeContextHints>, NativeContextHintsError> NativeContextHints::prepareNow(
    std::shared_ptr<files::NativeFolderScope> scope, std::vector<Seed> seeds,
    const std::function<std::int64_t()>& uptimeMillis) {
    if (seeds.size() > kMaxSeeds)
        return core::unexpected(NativeContextHintsError{std::string(files::toString(files::NativeScopedFilesError::invalid))});
    const std::int64_t start = uptimeMillis();
    std::vector<Row> rows;
    for (auto& seed : seeds) {
        if (uptimeMillis() - start >= kBudgetMillis) return core::unexpected(NativeContextHintsError{std::string(kLimitCode)});
        if (seed.source != "knownAliases" && seed.source != "actionHistory") continue;
        if (!std::isfinite(seed.confidence) || seed.confidence < 0 || seed.confidence > 1) continue;
        if (seed.name.size() > 4096) continue;
        if (seed.targetType != "file" && seed.targetType != "project") {
            rows.push_back({std::move(seed), nullptr});
            continue;
        }
        if (!scope || !seed.url || !seed.url->is_absolute()) continue;
        // Confirm the scope, then open the reference; its roots are authorised by the scope.
        if (auto current = scope->withCurrent([] {}); !current) {
            if (dropsSeed(NativeFileAccessError(current.error()))) continue;
            return core::unexpected(codeOf(current.error()));
        }
        auto made = files::NativeFileReference::make(*seed.url, scope->checkedRoots());
        if (!made) {
            if (dropsSeed(made.error())) continue;
            return core::unexpected(codeOf(made.error()));
        }
        std::shared_ptr<files::NativeFileReference> reference(std::move(*made));
        if (seed.targetType == "project" && reference->metadata().kind != std::optional<std::string>("folder")) continue;
        rows.push_back({std::move(seed), std::move(reference)});
    }
    return std::shared_ptr<NativeContextHints>(new NativeContextHints(std::move(scope), std::move(rows)));
}

NativeContextHints::Preparer NativeContextHints::preparer(core::Scheduler& scheduler) {
    return [&scheduler](std::shared_ptr<files::NativeFolderScope> scope, std::vector<Seed> seeds)
               -> QCoro::Task<core::Expected<std::shared_ptr<files::NativeContextHints>, std::string>> {
        auto prepared = co_await prepare(scheduler, std::move(scope), std::move(seeds));
        if (!prepared) co_return core::unexpected(std::move(prepared.error().code));
        co_return std::shared_ptr<files::NativeContextHints>(std::move(*prepared));
    };
}

std::vector<NativeContextHints::Seed> NativeContextHints::seeds() const {
    std::vector<Seed> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_) out.push_back(row.seed);
    return out;
}

core::Expected<void, NativeContextHints::Failure> NativeContextHints::withCurrentHints(
    const std::map<std::string, Seed>& validated, std::int64_t limit, files::NativeScopedFileRegistry& registry,
    const files::NativeScopedFileClientContext& client, const std::optional<files::NativeFileScope>& selection,
    const Consume& consume) {
    const auto invalid = std::string(files::toString(files::NativeScopedFilesError::invalid));
    std::vector<std::pair<const Row*, const Seed*>> kept;
    for (const auto& row : rows_) {
        if (limit <= 0 || std::int64_t(kept.size()) >= limit) break;
        auto found = validated.find(row.seed.key);
        if (found != validated.end()) kept.emplace_back(&row, &found->second);
    }

    auto deliver = [&]() -> core::Expected<void, Failure> {
        std::vector<files::NativeScopedFileMatch> matches;
        for (const auto& [row, seed] : kept) {
            if (!row->reference) continue;
            if (auto held = row->reference->verifyHeld(); !held)
                return core::unexpected(codeOf(NativeFileAccessError(held.error())).code);
            matches.push_back({row->seed.url.value_or(row->reference->url()), row->reference,
                               row->reference->isDirectory() ? protocol::FileKind::folder : protocol::FileKind::other,
                               row->seed.confidence});
        }
        std::vector<files::NativeScopedFileEntry> entries;
        if (!matches.empty()) {
            if (!selection) return core::unexpected(invalid);
            auto installed = registry.install(matches, client, *selection, true);
            if (!installed)
                return core::unexpected(
                    std::visit([](auto error) { return std::string(files::toString(error)); }, installed.error()));
            entries = std::move(*installed);
            if (entries.size() != matches.size())
                return core::unexpected(std::string(files::toString(files::NativeScopedFilesError::unavailable)));
        }
        std::vector<files::NativeContextHint> hints;
        std::size_t next = 0;
        for (const auto& [row, seed] : kept) {
            files::NativeContextHint hint;
            hint.source = seed->source;
            hint.confidence = seed->confidence;
            hint.observedAt = seed->observedAt;
            if (row->reference) {
                hint.targetType = seed->targetType == "project" ? "project"
                                  : row->reference->isDirectory() ? "folder"
                                                                  : "file";
                hint.name = row->reference->name();
                hint.available = true;
                hint.file = entries[next++];
            } else {
                hint.targetType = seed->targetType;
                hint.name = seed->name;
                hint.available = seed->available;
                hint.unavailableReason = seed->unavailableReason;
                hint.windowId = seed->windowId;
                hint.bundleId = seed->bundleId;
                hint.appName = seed->appName;
                hint.clipboardItemId = seed->clipboardItemId;
            }
            hints.push_back(std::move(hint));
        }
        consume(hints);
        return {};
    };

    if (!scope_) return deliver();
    auto ran = scope_->withCurrent(deliver);
    if (!ran) return core::unexpected(codeOf(ran.error()).code);
    return std::move(*ran);
}

}  // namespace vantorel::chat
