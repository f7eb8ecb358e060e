#pragma once
// The prepared set of one "contextHints" request: seeds filtered and, for file and project seeds,
// opened as confined references inside the request's granted folders (off the main thread, under a
// 3-second budget); then, after the seeds were revalidated, paired with their validated seeds, cut
// to the limit, given short-lived file ids and handed to a consumer while the folder scope is
// confirmed current. Either every kept row is consumed or the delivery fails.

#include <QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_context_hints.h"
#include "files/scoped/native_scoped_file_registry.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::chat {

// A refusal of preparation or delivery, as its wire code: "INVALID_SCOPED_FILE_REQUEST",
// "FILE_SEARCH_LIMIT", a folder-grant or file-access code, or a registry code.
struct NativeContextHintsError {
    std::string code;
    bool operator==(const NativeContextHintsError&) const = default;
};

// The scoped-file receiver's NativeContextHints.
class NativeContextHints final : public files::NativeContextHints {
public:
    using Seed = files::NativeContextHintSeed;
    // The receiver's "prepareHints" slot.
    using Preparer = std::function<QCoro::Task<core::Expected<std::shared_ptr<files::NativeContextHints>, std::string>>(
        std::shared_ptr<files::NativeFolderScope>, std::vector<Seed>)>;

    static constexpr std::size_t kMaxSeeds = 51;
    static constexpr std::int64_t kBudgetMillis = 3'000;
    static constexpr std::string_view kLimitCode = "FILE_SEARCH_LIMIT";

    struct Row {
        Seed seed;
        std::shared_ptr<files::NativeFileReference> reference;
    };

    static QCoro::Task<core::Expected<std::shared_ptr<NativeContextHints>, NativeContextHintsError>> prepare(
        core::Scheduler& scheduler, std::shared_ptr<files::NativeFolderScope> scope, std::vector<Seed> seeds);
    // The work of prepare, on the calling thread; `uptimeMillis` reads the budget's clock.
    static core::Expected<std::shared_ptr<NativeContextHints>, NativeContextHintsError> prepareNow(
        std::shared_ptr<files::NativeFolderScope> scope, std::vector<Seed> seeds,
        const std::function<std::int64_t()>& uptimeMillis);

    // prepare on `scheduler`, its refusal as the wire code.
    static Preparer preparer(core::Scheduler& scheduler);

    std::vector<Seed> seeds() const override;
    const std::vector<Row>& rows() const { return rows_; }

    core::Expected<void, Failure> withCurrentHints(const std::map<std::string, Seed>& validated, std::int64_t limit,
                                                   files::NativeScopedFileRegistry& registry,
                                                   const files::NativeScopedFileClientContext& client,
                                                   const std::optional<files::NativeFileScope>& selection,
                                                   const Consume& consume) override;

private:
    NativeContextHints(std::shared_ptr<files::NativeFolderScope> scope, std::vector<Row> rows)
        : scope_(std::move(scope)), rows_(std::move(rows)) {}

    std::shared_ptr<files::NativeFolderScope> scope_;
    std::vector<Row> rows_;
};

}  // namespace vantorel::chat
