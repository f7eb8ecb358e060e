#include "files/grants/bookmark_manager.h"

#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "files/grants/confined_io.h"
#include "files/grants/folder_bookmark.h"

namespace vantorel::files {

namespace {

using GrantResult = core::Expected<void, NativeFolderGrantError>;

void logLine(const std::string& message) { core::log("BookmarkManager", message); }

std::string errorText(int error) { return std::generic_category().message(error); }

std::filesystem::path standardized(const std::filesystem::path& folder) {
    return std::filesystem::path(confined::standardize(folder.native()));
}

}  // namespace

std::optional<std::vector<std::string>> UserDefaultsBookmarkPreferences::array(const std::string& key) const {
    return defaults_.dataArray(key);
}

void UserDefaultsBookmarkPreferences::set(const std::string& key,
                                          const std::optional<std::vector<std::string>>& value) {
    const bool written = value ? defaults_.setDataArray(key, *value) : defaults_.remove(key);
    if (!written) logLine("Could not write the stored bookmarks");
}

BookmarkManager::BookmarkManager(std::shared_ptr<NativeBookmarkPreferences> preferences,
                                 NativeFolderGrantJournal::Provider folderJournalProvider)
    : preferences_(std::move(preferences)),
      folderJournalProvider_(folderJournalProvider ? std::move(folderJournalProvider)
                                                   : NativeFolderGrantJournal::defaultProvider()),
      accessRevision_(core::uuidUpper()) {}

std::vector<std::string> BookmarkManager::storedBookmarks() const {
    return preferences_->array(bookmarksKey_).value_or(std::vector<std::string>{});
}

void BookmarkManager::loadAndAccessBookmarks() {
    const auto stored = preferences_->array(bookmarksKey_);
    // The journal, when its folder exists already; launch never creates it.
    const auto keepJournalInStep = [this](const std::vector<std::string>& bookmarks) {
        updateExistingJournal([&](NativeFolderGrantJournal& journal) { return journal.reconcile(bookmarks); });
    };
    if (!stored) {
        keepJournalInStep({});
        activeBookmarkBindings_.clear();
        logLine("No folder bookmarks stored in UserDefaults");
        return;
    }

    std::vector<std::filesystem::path> urls;
    std::vector<NativeFolderBookmark> bindings;
    std::vector<std::pair<std::string, std::string>> recordedAnew;
    for (const auto& data : *stored) {
        auto resolved = resolveFolderBookmark(data);
        if (!resolved) {
            logLine("Error resolving bookmark: " + errorText(resolved.error()));
            continue;
        }
        const auto& url = resolved->url;
        if (resolved->recordedAnew) recordedAnew.emplace_back(data, *resolved->recordedAnew);
        urls.push_back(url);
        bindings.push_back({data, url});
        logLine("Loaded folder: " + url.native());
        warmupAccess(url);
    }
    auto bookmarks = *stored;
    // Bookmarks written before a folder's birth time and handle were recorded: recorded anew now,
    // under the same grant. Where the journal refuses, they stay as they were until the next start.
    if (!recordedAnew.empty() &&
        updateExistingJournal([&](NativeFolderGrantJournal& journal) { return journal.recordedAnew(recordedAnew); })) {
        for (const auto& [before, after] : recordedAnew) {
            std::replace(bookmarks.begin(), bookmarks.end(), before, after);
            for (auto& binding : bindings)
                if (binding.data == before) binding.data = after;
        }
        preferences_->set(bookmarksKey_, bookmarks);
    }
    setActiveURLs(std::move(urls));
    activeBookmarkBindings_ = std::move(bindings);
    keepJournalInStep(bookmarks);
    renewAccessRevision();
}

void BookmarkManager::saveBookmark(const std::filesystem::path& folder) {
    const auto url = standardized(folder);
    auto data = makeFolderBookmark(url);
    if (!data) {
        logLine("Error saving bookmark for " + url.native() + ": " + errorText(data.error()));
        return;
    }
    // One grant per folder: the same folder reached through a link, or under a name it had when
    // it was granted, is the grant there is.
    const auto recorded = recordedFolder(*data);
    const bool granted = std::any_of(activeBookmarkBindings_.begin(), activeBookmarkBindings_.end(),
                                     [&](const NativeFolderBookmark& binding) {
                                         const auto other = recordedFolder(binding.data);
                                         return other && recorded && other->identity.matches(recorded->identity);
                                     });
    if (granted) {
        logLine("Folder " + url.native() + " is already bookmarked");
        return;
    }
    // Listed under its path with links resolved, as a restart restores it.
    appendBookmark(*data, recorded ? recorded->path : url);
}

void BookmarkManager::appendBookmark(const std::string& data, const std::filesystem::path& url) {
    if (!updateExistingJournal([&](NativeFolderGrantJournal& journal) { return journal.added(data); })) return;
    auto stored = storedBookmarks();
    stored.push_back(data);
    preferences_->set(bookmarksKey_, stored);
    auto urls = activeURLs_;
    urls.push_back(url);
    setActiveURLs(std::move(urls));
    activeBookmarkBindings_.push_back({data, url});
    renewAccessRevision();
    logLine("Saved bookmark for: " + url.native());
    warmupAccess(url);
}

void BookmarkManager::removeBookmark(const std::filesystem::path& folder) {
    const auto url = standardized(folder);
    // The folder as listed, or a name that leads to it.
    const auto resolved = std::filesystem::path(confined::resolvingLinks(url.native()));
    const auto names = [&](const std::filesystem::path& path) { return path == url || path == resolved; };
    const auto stored = storedBookmarks();
    std::vector<std::string> drop;
    for (const auto& binding : activeBookmarkBindings_) {
        if (names(binding.url)) drop.push_back(binding.data);
    }
    // Only this folder's bookmarks go, also those that cannot be resolved now: the bytes record
    // their folder, so a grant whose folder is missing for the moment survives another's removal.
    // Bytes that record no folder can never resolve and go with any removal.
    std::vector<std::string> keep;
    for (const auto& data : stored) {
        const auto recorded = recordedFolderPath(data);
        const bool named = std::find(drop.begin(), drop.end(), data) != drop.end() || !recorded || names(*recorded);
        if (!named) {
            keep.push_back(data);
        } else if (std::find(drop.begin(), drop.end(), data) == drop.end()) {
            drop.push_back(data);
        }
    }

    if (!updateExistingJournal([&](NativeFolderGrantJournal& journal) { return journal.removed(drop); })) return;
    auto urls = activeURLs_;
    std::erase_if(urls, names);
    setActiveURLs(std::move(urls));
    std::erase_if(activeBookmarkBindings_, [&](const NativeFolderBookmark& binding) { return names(binding.url); });
    renewAccessRevision();
    preferences_->set(bookmarksKey_, keep);
    logLine("Removed bookmark for: " + url.native());
}

core::Expected<NativeFolderGrantContext, NativeFolderGrantError> BookmarkManager::folderGrantContext() {
    auto journal = folderJournalProvider_(true);
    GrantResult result;
    if (!journal) {
        result = core::unexpected(journal.error());
    } else if (!*journal) {
        result = core::unexpected(NativeFolderGrantError::storage);
    } else {
        // The first context after the journal was made gives every stored bookmark its entry.
        result = (*journal)->reconcile(storedBookmarks());
    }
    recordResult(result);
    if (!result) return core::unexpected(result.error());
    return NativeFolderGrantContext{*journal, activeBookmarkBindings_, accessRevision_};
}

core::Expected<bool, NativeFolderGrantError> BookmarkManager::namesGrantOutOfAccess(
    const std::vector<NativeFolderGrantSelection>& selection) {
    std::vector<std::string> away;
    for (const auto& data : storedBookmarks()) {
        const bool active = std::any_of(activeBookmarkBindings_.begin(), activeBookmarkBindings_.end(),
                                        [&](const NativeFolderBookmark& binding) { return binding.data == data; });
        if (!active) away.push_back(data);
    }
    if (away.empty()) return false;
    auto journal = folderJournalProvider_(false);
    if (!journal) return core::unexpected(journal.error());
    if (!*journal) return false;
    auto entries = (*journal)->existingEntries(away);
    if (!entries) return core::unexpected(entries.error());
    return std::any_of(entries->begin(), entries->end(), [&](const auto& held) {
        return std::any_of(selection.begin(), selection.end(),
                           [&](const NativeFolderGrantSelection& named) { return named.id == held.second.id; });
    });
}

GrantedRoots BookmarkManager::activeRoots() const {
    std::vector<std::string> data;
    data.reserve(activeBookmarkBindings_.size());
    for (const auto& binding : activeBookmarkBindings_) data.push_back(binding.data);
    return GrantedRoots::ofBookmarks(data);
}

bool BookmarkManager::updateExistingJournal(const std::function<GrantResult(NativeFolderGrantJournal&)>& change) {
    auto journal = folderJournalProvider_(false);
    const GrantResult result = !journal   ? GrantResult(core::unexpected(journal.error()))
                               : *journal ? change(**journal)
                                          : GrantResult();
    recordResult(result);
    if (!result) logLine("Folder grant update unavailable");
    return result.has_value();
}

void BookmarkManager::recordResult(const GrantResult& result) {
    setFolderGrantError(result ? std::nullopt : std::optional<NativeFolderGrantError>(result.error()));
}

void BookmarkManager::warmupAccess(const std::filesystem::path& folder) const {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    }
}

void BookmarkManager::setActiveURLs(std::vector<std::filesystem::path> urls) {
    if (urls == activeURLs_) return;
    activeURLs_ = std::move(urls);
    announce(Field::activeURLs);
}

void BookmarkManager::renewAccessRevision() {
    accessRevision_ = core::uuidUpper();
    announce(Field::accessRevision);
}

void BookmarkManager::setFolderGrantError(std::optional<NativeFolderGrantError> error) {
    if (error == folderGrantError_) return;
    folderGrantError_ = error;
    announce(Field::folderGrantError);
}

void BookmarkManager::announce(Field field) {
    for (const auto& observer : observers_) observer(field);
}

}  // namespace vantorel::files
