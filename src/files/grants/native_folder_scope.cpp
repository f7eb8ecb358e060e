#include "files/grants/native_folder_scope.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "core/digest.h"
#include "core/record.h"
#include "core/uuid.h"

namespace vantorel::files {

VT_RECORD_TABLE(NativeFileScope,
                VT_FIELD(NativeFileScope, version),
                VT_FIELD(NativeFileScope, fingerprint),
                VT_FIELD(NativeFileScope, folders))

namespace {

using Error = NativeFolderGrantError;
constexpr auto kInvalid = core::Unexpected<Error>{Error::invalid};
constexpr auto kScopeExpired = core::Unexpected<Error>{Error::expired};

bool hasExactly(const core::json::Value& object, std::initializer_list<std::string_view> keys) {
    if (!object.isObject() || object.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!object.find(key)) return false;
    }
    return true;
}

}  // namespace

core::Expected<NativeFileScope, NativeFolderGrantError> NativeFileScope::decodeObject(const core::json::Value& object) {
    if (!hasExactly(object, {"version", "fingerprint", "folders"})) return kInvalid;
    const auto folders = *object.find("folders");
    if (!folders.isArray() || folders.size() > kMaxFolders) return kInvalid;
    const auto version = *object.find("version");
    const auto fingerprint = *object.find("fingerprint");
    if (version.type() != core::json::Type::integer || !fingerprint.isString()) return kInvalid;
    NativeFileScope scope;
    scope.version = version.int64();
    scope.fingerprint = std::string(fingerprint.string());
    for (const auto element : folders.elements()) {
        if (!hasExactly(element, {"id", "revision"})) return kInvalid;
        const auto id = *element.find("id");
        const auto revision = *element.find("revision");
        if (!id.isString() || !revision.isString()) return kInvalid;
        scope.folders.push_back({std::string(id.string()), std::string(revision.string())});
    }
    if (auto valid = scope.validate(); !valid) return core::unexpected(valid.error());
    return scope;
}

core::Expected<void, NativeFolderGrantError> NativeFileScope::validate() const {
    if (version != 1) return kInvalid;
    if (folders.empty() || folders.size() > kMaxFolders) return kInvalid;
    std::set<std::string> ids;
    for (const auto& folder : folders) {
        if (!ids.insert(folder.id).second) return kInvalid;
        if (!core::isLowerUuid(folder.id) || !core::isLowerUuid(folder.revision)) return kInvalid;
    }
    if (digest(folders) != fingerprint) return kInvalid;
    return {};
}

std::string NativeFileScope::digest(const std::vector<NativeFolderGrantSelection>& folders) {
    std::vector<const NativeFolderGrantSelection*> sorted;
    sorted.reserve(folders.size());
    for (const auto& folder : folders) sorted.push_back(&folder);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
    std::string text = "vantorel-folder-scope:v1\n";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) text += '\n';
        text += sorted[i]->id;
        text += ':';
        text += sorted[i]->revision;
    }
    return core::sha256Hex(text);
}

NativeFolderScope::NativeFolderScope(std::shared_ptr<NativeFolderGrantJournal> journal, std::vector<Record> records,
                                     std::string fingerprint)
    : journal_(std::move(journal)), records_(std::move(records)), fingerprint_(std::move(fingerprint)) {}

core::Expected<std::shared_ptr<NativeFolderScope>, NativeFolderGrantError> NativeFolderScope::make(
    const NativeFolderGrantContext& context, const NativeFileScope& scope, RootOpener openRoot) {
    if (auto valid = scope.validate(); !valid) return core::unexpected(valid.error());
    if (context.bookmarks.size() > NativeFolderGrantJournal::kMaxEntries) return core::unexpected(Error::limit);
    if (!context.journal) return core::unexpected(Error::storage);
    if (!openRoot) openRoot = [](const NativeFolderBookmark& bookmark) { return NativeFolderRoot::open(bookmark); };

    std::map<std::string, std::string> selected;
    for (const auto& folder : scope.folders) selected.emplace(folder.id, folder.revision);
    std::vector<std::string> data;
    data.reserve(context.bookmarks.size());
    for (const auto& bookmark : context.bookmarks) data.push_back(bookmark.data);
    auto existing = context.journal->existingEntries(data);
    if (!existing) return core::unexpected(existing.error());

    std::vector<Record> records;
    std::set<std::string> seen;
    std::set<std::string> matched;
    for (const auto& bookmark : context.bookmarks) {
        if (!seen.insert(bookmark.data).second) continue;
        const auto entry = existing->find(bookmark.data);
        if (entry == existing->end()) continue;
        const auto selection = selected.find(entry->second.id);
        if (selection == selected.end()) continue;
        if (selection->second != entry->second.revision) return kScopeExpired;
        // Never listed by a catalogue: the control plane cannot have been told this grant.
        if (!entry->second.identity) return kScopeExpired;
        auto root = openRoot(bookmark);
        if (!root) return core::unexpected(root.error());
        records.push_back({bookmark.data, entry->second, std::move(*root)});
        matched.insert(entry->second.id);
    }
    if (matched.size() != selected.size()) return kScopeExpired;

    std::shared_ptr<NativeFolderScope> made(new NativeFolderScope(context.journal, std::move(records),
                                                                  scope.fingerprint));
    if (auto checked = made->withCurrent([] {}); !checked) return core::unexpected(checked.error());
    return made;
}

std::vector<std::filesystem::path> NativeFolderScope::roots() const {
    std::vector<std::filesystem::path> out;
    out.reserve(records_.size());
    for (const auto& record : records_) out.emplace_back(record.root->path());
    return out;
}

std::vector<NativeFolderGrantPair> NativeFolderScope::pairs() const {
    std::vector<NativeFolderGrantPair> out;
    out.reserve(records_.size());
    for (const auto& record : records_) out.emplace_back(record.bookmark, record.entry);
    return out;
}

NativeFolderGrantJournal::Validation NativeFolderScope::validation() const {
    return [this](const NativeFolderGrantEntry& entry) {
        const auto record = std::find_if(records_.begin(), records_.end(),
                                         [&](const Record& r) { return r.entry.id == entry.id; });
        if (record == records_.end()) return false;
        if (entry.identity != record->root->identity()) return false;
        return static_cast<bool>(record->root->verify());
    };
}

core::Expected<void, NativeFolderGrantError> NativeFolderScope::authorizeRoot(int fd, const std::string& path) {
    std::optional<NativeFolderGrantError> refused;
    auto ran = withCurrent([&] {
        const auto record = std::find_if(records_.begin(), records_.end(),
                                         [&](const Record& r) { return r.root->path() == path; });
        if (record == records_.end()) {
            refused = Error::expired;
            return;
        }
        if (auto ok = record->root->verify(fd, path); !ok) refused = ok.error();
    });
    if (!ran) return ran;
    if (refused) return core::unexpected(*refused);
    return {};
}

CheckedRoots NativeFolderScope::checkedRoots() {
    return CheckedRoots(roots(), [weak = weak_from_this()](int fd, const std::string& path)
                                     -> core::Expected<void, NativeFileAccessError> {
        const auto scope = weak.lock();
        if (!scope) return core::unexpected(NativeFileAccessError(Error::expired));
        if (auto ok = scope->authorizeRoot(fd, path); !ok) return core::unexpected(NativeFileAccessError(ok.error()));
        return {};
    });
}

CheckedRoots NativeFolderScope::checkedRootsInsideCurrent() {
    return CheckedRoots(roots(), [weak = weak_from_this()](int fd, const std::string& path)
                                     -> core::Expected<void, NativeFileAccessError> {
        const auto scope = weak.lock();
        if (!scope) return core::unexpected(NativeFileAccessError(Error::expired));
        const auto record = std::find_if(scope->records_.begin(), scope->records_.end(),
                                         [&](const Record& r) { return r.root->path() == path; });
        if (record == scope->records_.end()) return core::unexpected(NativeFileAccessError(Error::expired));
        if (auto ok = record->root->verify(fd, path); !ok) return core::unexpected(NativeFileAccessError(ok.error()));
        return {};
    });
}

}  // namespace vantorel::files
