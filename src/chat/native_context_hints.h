#pragma once
// The prepared set of one "contextHints" request: seeds filtered and, for file and project seeds,
// opened as confined references inside the request's granted folders (off the main thread, under a
// 3-second budget); then, after the seeds were revalidated, paired with their validated seeds, cut
// to the limit, given short-lived file ids and handed to a consumer while the folder scope is
// confirmed current. Either every kept row is consumed or the delivery fails.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_file_records.h"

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

class NativeContextHints {
public:
    using Seed = files::NativeContextHintSeed;
    using Consume = std::function<core::Expected<void, NativeContextHintsError>(std::vector<files::NativeContextHint>)>;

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

    std::vector<Seed> seeds() const;
    const std::vector<Row>& rows() const { return rows_; }

    core::Expected<void, NativeContextHintsError> withCurrentHints(const std::vector<Seed>& validated, std::int64_t limit,
                                                                   files::NativeScopedFileRegistry& registry,
                                                                   const files::NativeScopedFileClientContext& client,
                                                                   const std::optional<files::NativeFileScope>& selection,
                                                                   const Consume& consume) const;

private:
    NativeContextHints(std::shared_ptr<files::NativeFolderScope> scope, std::vector<Row> rows)
        : scope_(std::move(scope)), rows_(std::move(rows)) {}

    std::shared_ptr<files::NativeFolderScope> scope_;
    std::vector<Row> rows_;
};

}  // namespace vantorel::chat
