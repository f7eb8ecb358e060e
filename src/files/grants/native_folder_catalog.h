#pragma once
// The answer to "GET_AUTHORIZED_FOLDERS": every stored bookmark of a grant context opened as a
// root, bound in the grant journal and listed with its grant id, revision, name and path; folders
// that cannot be opened are counted, not listed. The reply goes out only inside
// withCurrentResult, while the journal still holds every listed entry and every root verifies.
//
// NativeFolderCatalogRequest is the strict check of the request's envelope, made before it is
// routed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "core/record_decl.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/grants/native_folder_root.h"
#include "protocol/envelope.h"

namespace vantorel::files {

struct NativeFolderCatalogItem {
    std::string id;           // grant id
    std::string revision;     // grant revision
    std::string name;         // the folder's last path component ("/" for the root)
    std::string displayPath;  // the root's path
    bool operator==(const NativeFolderCatalogItem&) const = default;
};
VT_RECORD(NativeFolderCatalogItem);

struct NativeFolderCatalogResult {
    static constexpr std::string_view kCommand = "GET_AUTHORIZED_FOLDERS";

    bool success = false;
    std::string command = std::string(kCommand);
    std::int64_t folderCatalogPolicyVersion = 1;
    std::optional<std::vector<NativeFolderCatalogItem>> folders;  // success only
    std::optional<std::int64_t> unavailableCount;                 // success only
    std::optional<std::string> error;                             // failure only

    static NativeFolderCatalogResult failure(NativeFolderGrantError error);
    bool operator==(const NativeFolderCatalogResult&) const = default;
};
VT_RECORD(NativeFolderCatalogResult);

class NativeFolderCatalog {
public:
    static constexpr std::size_t kMaxResultBytes = 262'144;
    static constexpr std::size_t kMaxNameBytes = 1'024;

    // Opens, binds and lists the context's folders (blocking file work; any thread).
    static core::Expected<std::unique_ptr<NativeFolderCatalog>, NativeFolderGrantError> build(
        const NativeFolderGrantContext& context);

    NativeFolderCatalog(const NativeFolderCatalog&) = delete;
    NativeFolderCatalog& operator=(const NativeFolderCatalog&) = delete;

    const NativeFolderCatalogResult& result() const { return result_; }

    // Runs `body` with the result while the journal still holds every listed entry (`expired`,
    // `busy`) and every listed root still verifies (`unavailable`; the body is then not run).
    template <typename F>
    auto withCurrentResult(F&& body) -> core::Expected<std::invoke_result_t<F&, const NativeFolderCatalogResult&>,
                                                       NativeFolderGrantError> {
        using R = std::invoke_result_t<F&, const NativeFolderCatalogResult&>;
        std::optional<NativeFolderGrantError> refused;
        if constexpr (std::is_void_v<R>) {
            auto ran = journal_->withCurrentEntries(pairs(), {}, [&] {
                if ((refused = verifyRoots())) return;
                body(result_);
            });
            if (!ran) return ran;
            if (refused) return core::unexpected(*refused);
            return {};
        } else {
            std::optional<R> value;
            auto ran = journal_->withCurrentEntries(pairs(), {}, [&] {
                if ((refused = verifyRoots())) return;
                value.emplace(body(result_));
            });
            if (!ran) return core::unexpected(ran.error());
            if (refused) return core::unexpected(*refused);
            return std::move(*value);
        }
    }

private:
    struct Record {
        std::string bookmark;
        std::unique_ptr<NativeFolderRoot> root;
        NativeFolderGrantEntry entry;
        NativeFolderCatalogItem item;
    };

    NativeFolderCatalog(std::shared_ptr<NativeFolderGrantJournal> journal, std::vector<Record> records,
                        NativeFolderCatalogResult result);
    std::vector<NativeFolderGrantPair> pairs() const;
    // The first root that no longer verifies, as its error.
    std::optional<NativeFolderGrantError> verifyRoots() const;

    std::shared_ptr<NativeFolderGrantJournal> journal_;
    std::vector<Record> records_;
    NativeFolderCatalogResult result_;
};

struct NativeFolderCatalogRequest {
    static constexpr std::int64_t kMaxClockSkewMillis = 60'000;
    static constexpr std::size_t kMaxRequestIdBytes = protocol::kMaxRequestIdBytes;

    // The strict reader's own refusal, or `invalid`.
    using Error = std::variant<core::json::ParseFailure, NativeFolderGrantError>;

    // The request id of a "GET_AUTHORIZED_FOLDERS" message from the server for the current
    // session: exactly the seven envelope keys, an empty payload object, a timestamp within 60 s of
    // `nowMillis`, a request id of 1 to 128 bytes.
    static core::Expected<std::string, Error> requestID(std::string_view bytes,
                                                        const std::optional<std::string>& sessionId,
                                                        std::string_view protocolVersion, std::int64_t nowMillis);
};

}  // namespace vantorel::files
