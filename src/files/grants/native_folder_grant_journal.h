#pragma once
// The folder grant journal: one small owner-private file that gives every granted folder a stable
// id and a revision, keyed by the SHA-256 of its bookmark bytes (the bytes themselves are never
// stored). A revision is replaced whenever the grant may no longer mean the same folder, so a
// selection made earlier is refused as expired instead of reaching another folder.
//
// The folder (0700) holds "folder-grants.lock" (0600; one byte 0x01 once set up; carries the
// exclusive flock) and "folder-grants.json" (0600; the canonical JSON of the state, at most
// 262,144 bytes, replaced whole through a temporary file). Every operation re-reads the file under
// an in-process lock and the flock, both only tried: contention is `busy`, never a wait, and no
// operation may be started from inside the body of another on the same folder. Anything not exactly
// as it must be is `storage` and changes nothing. Callable from any thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/record_decl.h"
#include "core/unique_fd.h"
#include "files/grants/native_folder_grant_error.h"

namespace vantorel::files {

// One granted folder in the journal.
struct NativeFolderGrantEntry {
    std::string id;        // lower-case UUID, kept for the entry's life
    std::string revision;  // lower-case UUID, replaced when the grant changes meaning
    // 64 lower-case hex: the identity of the root it was last bound to; absent until first bound.
    std::optional<std::string> identity;
    bool operator==(const NativeFolderGrantEntry&) const = default;
};
VT_RECORD(NativeFolderGrantEntry);

// A granted folder as a request or a file ticket names it.
struct NativeFolderGrantSelection {
    std::string id;
    std::string revision;
    bool operator==(const NativeFolderGrantSelection&) const = default;
};
VT_RECORD(NativeFolderGrantSelection);

// A bookmark's bytes with the entry the caller holds for it.
using NativeFolderGrantPair = std::pair<std::string, NativeFolderGrantEntry>;

class NativeFolderGrantJournal {
public:
    template <typename T>
    using Result = core::Expected<T, NativeFolderGrantError>;
    // A check of one entry inside withCurrentEntries; false fails it.
    using Validation = std::function<bool(const NativeFolderGrantEntry&)>;
    // Opens the journal of a folder; `create` false answers null while the folder does not exist.
    using Provider = std::function<Result<std::shared_ptr<NativeFolderGrantJournal>>(bool create)>;

    static constexpr std::size_t kMaxEntries = 512;
    static constexpr std::size_t kMaxFileBytes = 262'144;
    static constexpr const char* kFilename = "folder-grants.json";
    static constexpr const char* kLockname = "folder-grants.lock";

    // core::authorityFolder()/"folder-grants"; none when the account has no home.
    static std::optional<std::filesystem::path> defaultDirectory();
    // The journal of the default folder, null when that folder does not exist.
    static Result<std::shared_ptr<NativeFolderGrantJournal>> existingDefault();
    // The journal of `directory`, null when it does not exist (any other lstat failure is `storage`).
    static Result<std::shared_ptr<NativeFolderGrantJournal>> existing(const std::filesystem::path& directory);
    // Creates the folder (0700, with missing parents) and its files when needed, and opens them.
    static Result<std::shared_ptr<NativeFolderGrantJournal>> open(const std::filesystem::path& directory);
    // open() or existing() of one folder, by `create`.
    static Provider provider(std::filesystem::path directory);
    // The same for the default folder (looked up at each call).
    static Provider defaultProvider();

    ~NativeFolderGrantJournal();
    NativeFolderGrantJournal(const NativeFolderGrantJournal&) = delete;
    NativeFolderGrantJournal& operator=(const NativeFolderGrantJournal&) = delete;

    const std::filesystem::path& directory() const { return directory_; }

    // Drops the entries of bookmarks not in the list; the first call (not bootstrapped yet) gives
    // every listed bookmark a fresh entry. More than 512 items is `limit`.
    Result<void> reconcile(const std::vector<std::string>& bookmarks);
    // A fresh entry for the bookmark (replacing one it had); a 513th entry is `limit`.
    Result<void> added(const std::string& bookmark);
    // Deletes the entries of these bookmarks.
    Result<void> removed(const std::vector<std::string>& bookmarks);
    // Moves the entry of each first bookmark to the second, the same folder's bookmark recorded anew:
    // id, revision and identity kept. A first bookmark without entry moves nothing.
    Result<void> recordedAnew(const std::vector<std::pair<std::string, std::string>>& bookmarks);
    // Binds the bookmark's entry to a root identity (64 lower-case hex, else `invalid`): a first
    // binding keeps id and revision, another identity gets a fresh revision. No entry is `expired`.
    Result<NativeFolderGrantEntry> entry(const std::string& bookmark, const std::string& rootIdentity);
    // The entries of these bookmarks (by bytes; those without one left out). Writes nothing.
    Result<std::map<std::string, NativeFolderGrantEntry>> existingEntries(const std::vector<std::string>& bookmarks);

    // Runs `body` while both locks are held, after every pair was found unchanged in the journal
    // (`expired` otherwise) and passed `validate`. A failed validation renews that entry's revision
    // and is `expired`. The body's value is passed through (void bodies give Result<void>).
    template <typename F>
    auto withCurrentEntries(const std::vector<NativeFolderGrantPair>& pairs, const Validation& validate, F&& body)
        -> Result<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            return runCurrent(pairs, validate, [&] { body(); });
        } else {
            std::optional<R> value;
            auto ran = runCurrent(pairs, validate, [&] { value.emplace(body()); });
            if (!ran) return core::unexpected(ran.error());
            return std::move(*value);
        }
    }

    // The key of a bookmark: the lower-case hex SHA-256 of its bytes.
    static std::string digest(const std::string& bookmark);

private:
    struct State;
    class Section;

    NativeFolderGrantJournal(std::filesystem::path directory, std::string path, core::UniqueFd directoryFD,
                             core::UniqueFd lockFD, dev_t directoryDevice, ino_t directoryInode, dev_t lockDevice,
                             ino_t lockInode);

    // The locked section: in-process lock, verify, flock, verify, body, release.
    Result<void> locked(bool allowUnmarked, const std::function<Result<void>()>& body);
    Result<void> verify(bool allowUnmarked) const;
    Result<State> load() const;
    Result<void> save(const State& state, bool allowUnmarked) const;
    Result<void> mutate(const std::function<Result<void>(State&)>& change);
    // The first setup, or its repair when a lock file was left without its marker.
    Result<void> setUp(bool lockCreatedNow);
    Result<void> runCurrent(const std::vector<NativeFolderGrantPair>& pairs, const Validation& validate,
                            const std::function<void()>& body);

    std::filesystem::path directory_;
    std::string path_;  // the standardised folder path
    core::UniqueFd directoryFD_;
    core::UniqueFd lockFD_;
    dev_t directoryDevice_;
    ino_t directoryInode_;
    dev_t lockDevice_;
    ino_t lockInode_;
    std::atomic<bool> localLock_{false};
};

}  // namespace vantorel::files
