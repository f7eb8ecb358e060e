#pragma once
// BookmarkManager: the folders the owner granted to the agent. Each grant is a folder bookmark
// (folder_bookmark.h) stored in the user defaults under "vt_folder_bookmarks", in the order the
// folders were granted. The manager restores them at launch (before the request coordinator
// exists), adds and removes them when the owner chooses, publishes the folders under access
// (`activeURLs`) and a revision token that changes whenever that list is rebuilt
// (`accessRevision`), keeps the folder grant journal in step with the stored bookmarks, and hands
// each request that reaches granted folders a NativeFolderGrantContext.
//
// Launch, add and remove never fail outward: their failures are logged ("[BookmarkManager] …")
// and, for journal steps, published in `folderGrantError`; a failed journal step leaves the stored
// bookmarks as they were. The composition root builds the one manager; main thread only, the
// journal's file work included.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/native_folder_grant_error.h"
#include "files/grants/native_folder_grant_journal.h"

namespace vantorel::core {
class UserDefaults;
}

namespace vantorel::files {

// The preference store the bookmarks live in.
class NativeBookmarkPreferences {
public:
    virtual ~NativeBookmarkPreferences() = default;
    // The list of byte strings under `key`; none when missing or of another kind.
    virtual std::optional<std::vector<std::string>> array(const std::string& key) const = 0;
    // Stores a list, or removes the key for none.
    virtual void set(const std::string& key, const std::optional<std::vector<std::string>>& value) = 0;
};

// The user defaults as the bookmarks' store (the defaults outlive it).
class UserDefaultsBookmarkPreferences final : public NativeBookmarkPreferences {
public:
    explicit UserDefaultsBookmarkPreferences(core::UserDefaults& defaults) : defaults_(defaults) {}
    std::optional<std::vector<std::string>> array(const std::string& key) const override;
    void set(const std::string& key, const std::optional<std::vector<std::string>>& value) override;

private:
    core::UserDefaults& defaults_;
};

// A bookmark under access: its stored bytes and the folder they resolved to.
struct NativeFolderBookmark {
    std::string data;
    std::filesystem::path url;
    bool operator==(const NativeFolderBookmark&) const = default;
};

// What every request that touches granted folders starts from.
struct NativeFolderGrantContext {
    std::shared_ptr<NativeFolderGrantJournal> journal;  // opened for this context
    std::vector<NativeFolderBookmark> bookmarks;        // under access at that moment
    std::string accessRevision;                         // the manager's token at that moment
};

class BookmarkManager {
public:
    static constexpr const char* kBookmarksKey = "vt_folder_bookmarks";

    enum class Field : std::uint8_t { folderGrantError, activeURLs, accessRevision };
    using Observer = std::function<void(Field)>;

    // A missing provider means the default journal folder (NativeFolderGrantJournal::defaultProvider).
    explicit BookmarkManager(std::shared_ptr<NativeBookmarkPreferences> preferences,
                             NativeFolderGrantJournal::Provider folderJournalProvider = {});
    BookmarkManager(const BookmarkManager&) = delete;
    BookmarkManager& operator=(const BookmarkManager&) = delete;

    // Restores and opens the stored folders (launch). Never creates the journal folder.
    void loadAndAccessBookmarks();
    // Grants one folder the owner picked, unless that folder (its identity, whatever the name it
    // is reached by) is granted already.
    void saveBookmark(const std::filesystem::path& folder);
    // Withdraws every grant of that folder.
    void removeBookmark(const std::filesystem::path& folder);
    // Opens (creating it the first time) the journal, reconciles it with the stored bookmarks and
    // answers the context; the error is also published.
    core::Expected<NativeFolderGrantContext, NativeFolderGrantError> folderGrantContext();
    // Whether `selection` names a grant still held (its bookmark stored, its journal entry kept)
    // whose folder is not under access, as after a start that could not resolve it. Reads the
    // journal only when such a bookmark is stored; never creates the journal nor records errors.
    core::Expected<bool, NativeFolderGrantError> namesGrantOutOfAccess(
        const std::vector<NativeFolderGrantSelection>& selection);

    const std::vector<std::filesystem::path>& activeURLs() const { return activeURLs_; }
    // The folders under access as requests outside a file scope open them: path and identity.
    GrantedRoots activeRoots() const;
    const std::string& accessRevision() const { return accessRevision_; }
    const std::optional<NativeFolderGrantError>& folderGrantError() const { return folderGrantError_; }
    const std::vector<NativeFolderBookmark>& activeBookmarkBindings() const { return activeBookmarkBindings_; }

    // Observers run after an observed field changed (never for an equal value), in registration order.
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

private:
    std::vector<std::string> storedBookmarks() const;
    void appendBookmark(const std::string& data, const std::filesystem::path& url);
    // Applies `change` to the journal when its folder exists already (nothing is created here) and
    // records the outcome; false when the journal failed. No journal yet counts as done.
    bool updateExistingJournal(
        const std::function<core::Expected<void, NativeFolderGrantError>(NativeFolderGrantJournal&)>& change);
    // Records a journal failure; a success clears the published error.
    void recordResult(const core::Expected<void, NativeFolderGrantError>& result);
    void warmupAccess(const std::filesystem::path& folder) const;
    void setActiveURLs(std::vector<std::filesystem::path> urls);
    void renewAccessRevision();
    void setFolderGrantError(std::optional<NativeFolderGrantError> error);
    void announce(Field field);

    const std::string bookmarksKey_ = kBookmarksKey;
    std::shared_ptr<NativeBookmarkPreferences> preferences_;
    NativeFolderGrantJournal::Provider folderJournalProvider_;
    std::vector<NativeFolderBookmark> activeBookmarkBindings_;
    std::optional<NativeFolderGrantError> folderGrantError_;
    std::vector<std::filesystem::path> activeURLs_;
    std::string accessRevision_;
    std::vector<Observer> observers_;
};

}  // namespace vantorel::files
