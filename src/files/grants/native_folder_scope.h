#pragma once
// The file scope of one request and the open folders it stands for.
//
// NativeFileScope is a request's "fileScope" as received: version 1, 1 to 512 selected grants (id
// and revision, as the folder catalogue listed them) and a fingerprint over them, the lower-case hex
// SHA-256 of "vantorel-folder-scope:v1\n" and one "id:revision" line per selection sorted by id.
//
// NativeFolderScope turns a valid file scope into open roots: every selected grant is matched
// against the grant journal and the stored bookmarks and opened as a NativeFolderRoot; the request's
// file work then runs inside withCurrent, only while the journal still holds the same grants and
// every root verifies. A root that fails its check ends that grant's revision. One task at a time;
// nothing that touches the same journal folder may run inside withCurrent (it answers `busy`).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "core/record_decl.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/grants/native_folder_root.h"

namespace vantorel::files {

struct NativeFileScope {
    static constexpr std::size_t kMaxFolders = 512;

    std::int64_t version = 1;
    std::string fingerprint;
    std::vector<NativeFolderGrantSelection> folders;

    // A "fileScope" object read by the strict reader: exactly its keys and types, then validate().
    static core::Expected<NativeFileScope, NativeFolderGrantError> decodeObject(const core::json::Value& object);
    // `invalid` unless version 1, 1 to 512 selections with distinct lower-case UUID ids and
    // revisions, and the fingerprint over them.
    core::Expected<void, NativeFolderGrantError> validate() const;
    // The fingerprint of a list of selections (their order does not count).
    static std::string digest(const std::vector<NativeFolderGrantSelection>& folders);

    bool operator==(const NativeFileScope&) const = default;
};
VT_RECORD(NativeFileScope);

class NativeFolderScope : public std::enable_shared_from_this<NativeFolderScope> {
public:
    using RootOpener =
        std::function<core::Expected<std::unique_ptr<NativeFolderRoot>, NativeFolderGrantError>(
            const NativeFolderBookmark& bookmark)>;

    // Matches and opens the selected grants (the opener defaults to NativeFolderRoot::open), then
    // runs one empty withCurrent.
    static core::Expected<std::shared_ptr<NativeFolderScope>, NativeFolderGrantError> make(
        const NativeFolderGrantContext& context, const NativeFileScope& scope, RootOpener openRoot = {});

    NativeFolderScope(const NativeFolderScope&) = delete;
    NativeFolderScope& operator=(const NativeFolderScope&) = delete;

    // The selected folders' paths, in the order of the stored bookmarks.
    std::vector<std::filesystem::path> roots() const;
    const std::string& fingerprint() const { return fingerprint_; }

    template <typename F>
    auto withCurrent(F&& body) -> core::Expected<std::invoke_result_t<F&>, NativeFolderGrantError> {
        return journal_->withCurrentEntries(pairs(), validation(), std::forward<F>(body));
    }

    // Inside withCurrent: `expired` unless `fd` is the selected root at exactly `path`.
    core::Expected<void, NativeFolderGrantError> authorizeRoot(int fd, const std::string& path);
    // The selected folders as file references and chunk reads open them, outside withCurrent: each
    // root passes authorizeRoot; `expired` once the scope is gone.
    CheckedRoots checkedRoots();
    // The same inside withCurrent (which already proved the journal and the roots): each root
    // opened must be the folder this scope holds open at exactly its path.
    CheckedRoots checkedRootsInsideCurrent();

private:
    struct Record {
        std::string bookmark;
        NativeFolderGrantEntry entry;
        std::unique_ptr<NativeFolderRoot> root;
    };

    NativeFolderScope(std::shared_ptr<NativeFolderGrantJournal> journal, std::vector<Record> records,
                      std::string fingerprint);
    std::vector<NativeFolderGrantPair> pairs() const;
    NativeFolderGrantJournal::Validation validation() const;

    std::shared_ptr<NativeFolderGrantJournal> journal_;
    std::vector<Record> records_;
    std::string fingerprint_;
};

}  // namespace vantorel::files
