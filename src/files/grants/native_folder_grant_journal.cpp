#include "files/grants/native_folder_grant_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/digest.h"
#include "core/first_use_marker.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/uuid.h"
#include "files/grants/confined_io.h"

namespace vantorel::files {

VT_RECORD_TABLE(NativeFolderGrantEntry,
                VT_FIELD(NativeFolderGrantEntry, id),
                VT_FIELD(NativeFolderGrantEntry, revision),
                VT_FIELD(NativeFolderGrantEntry, identity))

VT_RECORD_TABLE(NativeFolderGrantSelection,
                VT_FIELD(NativeFolderGrantSelection, id),
                VT_FIELD(NativeFolderGrantSelection, revision))

namespace {

using Error = NativeFolderGrantError;
template <typename T>
using JournalResult = NativeFolderGrantJournal::Result<T>;

constexpr auto kStorage = core::Unexpected<Error>{Error::storage};

bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Owner-private: ours, no group or other permission bits.
bool isPrivate(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

struct NativeFolderGrantJournal::State {
    std::int64_t version = 1;
    bool bootstrapped = false;
    std::map<std::string, NativeFolderGrantEntry> entries;

    JournalResult<void> validate() const {
        if (version != 1) return kStorage;
        if (!bootstrapped && !entries.empty()) return kStorage;
        if (entries.size() > kMaxEntries) return kStorage;
        std::set<std::string> ids;
        for (const auto& [key, entry] : entries) {
            if (!isLowerHex64(key)) return kStorage;
            if (!ids.insert(entry.id).second) return kStorage;
            if (!core::isLowerUuid(entry.id) || !core::isLowerUuid(entry.revision)) return kStorage;
            if (entry.identity && !isLowerHex64(*entry.identity)) return kStorage;
        }
        return {};
    }

    // The canonical JSON: no whitespace, keys in byte order at every level.
    JournalResult<std::string> encoded() const {
        if (auto valid = validate(); !valid) return core::unexpected(valid.error());
        core::json::Writer writer({.escapeSlash = false, .canonical = true});
        writer.beginObject();
        writer.key("bootstrapped");
        writer.boolean(bootstrapped);
        writer.key("entries");
        writer.beginObject();
        for (const auto& [key, entry] : entries) {
            writer.key(key);
            core::writeRecord(writer, entry);
        }
        writer.endObject();
        writer.key("version");
        writer.integer(version);
        writer.endObject();
        auto text = std::move(writer).result();
        if (!text || text->size() > kMaxFileBytes) return kStorage;
        return std::move(*text);
    }

    static JournalResult<State> decoded(std::string_view bytes) {
        auto document = core::json::parseObject(bytes, {kMaxFileBytes, 8});
        if (!document) return kStorage;
        const auto root = document->root();
        const auto version = root.find("version");
        const auto bootstrapped = root.find("bootstrapped");
        const auto entries = root.find("entries");
        if (!version || version->type() != core::json::Type::integer) return kStorage;
        if (!bootstrapped || !bootstrapped->isBool() || !entries || !entries->isObject()) return kStorage;
        State state;
        state.version = version->int64();
        state.bootstrapped = bootstrapped->boolean();
        for (const auto member : entries->members()) {
            auto entry = core::decodeRecord<NativeFolderGrantEntry>(member.value);
            if (!entry) return kStorage;
            state.entries.emplace(std::string(member.name), std::move(*entry));
        }
        return state;
    }
};

// Holds the in-process lock and, once taken, the flock; releases the flock first.
class NativeFolderGrantJournal::Section {
public:
    explicit Section(NativeFolderGrantJournal& journal) : journal_(journal) {
        owned_ = !journal_.localLock_.exchange(true);
    }
    ~Section() {
        if (flocked_) ::flock(journal_.lockFD_.get(), LOCK_UN);
        if (owned_) journal_.localLock_.store(false);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    bool owned() const { return owned_; }
    bool flock() {
        int rc;
        do {
            rc = ::flock(journal_.lockFD_.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        flocked_ = rc == 0;
        return flocked_;
    }

private:
    NativeFolderGrantJournal& journal_;
    bool owned_ = false;
    bool flocked_ = false;
};

NativeFolderGrantJournal::NativeFolderGrantJournal(std::filesystem::path directory, std::string path,
                                                   core::UniqueFd directoryFD, core::UniqueFd lockFD,
                                                   dev_t directoryDevice, ino_t directoryInode, dev_t lockDevice,
                                                   ino_t lockInode)
    : directory_(std::move(directory)),
      path_(std::move(path)),
      directoryFD_(std::move(directoryFD)),
      lockFD_(std::move(lockFD)),
      directoryDevice_(directoryDevice),
      directoryInode_(directoryInode),
      lockDevice_(lockDevice),
      lockInode_(lockInode) {}

NativeFolderGrantJournal::~NativeFolderGrantJournal() = default;

std::string NativeFolderGrantJournal::digest(const std::string& bookmark) { return core::sha256Hex(bookmark); }

std::optional<std::filesystem::path> NativeFolderGrantJournal::defaultDirectory() {
    const auto authority = core::authorityFolder();
    if (authority.empty()) return std::nullopt;
    return authority / "folder-grants";
}

JournalResult<std::shared_ptr<NativeFolderGrantJournal>> NativeFolderGrantJournal::existingDefault() {
    const auto directory = defaultDirectory();
    if (!directory) return kStorage;
    return existing(*directory);
}

JournalResult<std::shared_ptr<NativeFolderGrantJournal>> NativeFolderGrantJournal::existing(
    const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::shared_ptr<NativeFolderGrantJournal>();
        return kStorage;
    }
    return open(directory);
}

NativeFolderGrantJournal::Provider NativeFolderGrantJournal::provider(std::filesystem::path directory) {
    return [directory = std::move(directory)](bool create) { return create ? open(directory) : existing(directory); };
}

NativeFolderGrantJournal::Provider NativeFolderGrantJournal::defaultProvider() {
    return [](bool create) -> JournalResult<std::shared_ptr<NativeFolderGrantJournal>> {
        if (!create) return existingDefault();
        const auto directory = defaultDirectory();
        if (!directory) return kStorage;
        return open(*directory);
    };
}

JournalResult<std::shared_ptr<NativeFolderGrantJournal>> NativeFolderGrantJournal::open(
    const std::filesystem::path& directory) {
    if (!directory.is_absolute()) return kStorage;
    try {
        core::createMissingFolders(directory);
    } catch (const std::exception&) {
        return kStorage;
    }
    std::string path = confined::standardize(directory.native());
    core::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return kStorage;
    struct stat folderStat {};
    if (::fstat(folder.get(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode) || !isPrivate(folderStat))
        return kStorage;

    bool created = true;
    core::UniqueFd lock(
        ::openat(folder.get(), kLockname, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!lock) {
        created = false;
        lock.reset(::openat(folder.get(), kLockname, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!lock) return kStorage;
    }
    struct stat lockStat {};
    if (::fstat(lock.get(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || !isPrivate(lockStat) ||
        lockStat.st_nlink != 1)
        return kStorage;

    std::shared_ptr<NativeFolderGrantJournal> journal(new NativeFolderGrantJournal(
        directory, std::move(path), std::move(folder), std::move(lock), folderStat.st_dev, folderStat.st_ino,
        lockStat.st_dev, lockStat.st_ino));
    if (auto ready = journal->setUp(created); !ready) return core::unexpected(ready.error());
    return journal;
}

JournalResult<void> NativeFolderGrantJournal::setUp(bool lockCreatedNow) {
    return locked(true, [&]() -> JournalResult<void> {
        struct stat st {};
        const bool present = ::fstatat(directoryFD_.get(), kFilename, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present && errno != ENOENT) return kStorage;
        switch (core::firstUseOf(lockFD_.get(), present)) {
            case core::FirstUse::broken: return kStorage;
            case core::FirstUse::established:
                // Set up already (perhaps by another process that won a race for an empty lock file).
                if (auto state = load(); !state) return core::unexpected(state.error());
                return {};
            case core::FirstUse::adopt:
                // A lock file made now beside a journal means the old one was deleted: refused, and the
                // new lock file goes again so that the next opening is refused too. An old lock file
                // without its marker is a first setup cut off after its journal was written.
                if (lockCreatedNow) {
                    struct stat made {};
                    if (::fstatat(directoryFD_.get(), kLockname, &made, AT_SYMLINK_NOFOLLOW) == 0 &&
                        made.st_dev == lockDevice_ && made.st_ino == lockInode_)
                        ::unlinkat(directoryFD_.get(), kLockname, 0);
                    return kStorage;
                }
                if (auto state = load(); !state) return core::unexpected(state.error());
                break;
            case core::FirstUse::fresh:
                if (auto saved = save(State{}, true); !saved) return saved;
                break;
        }
        if (!core::markFirstUse(lockFD_.get()) || ::fsync(directoryFD_.get()) != 0) return kStorage;
        return {};
    });
}

JournalResult<void> NativeFolderGrantJournal::locked(bool allowUnmarked, const std::function<JournalResult<void>()>& body) {
    Section section(*this);
    if (!section.owned()) return core::unexpected(Error::busy);
    if (auto ok = verify(allowUnmarked); !ok) return ok;
    if (!section.flock()) return core::unexpected(Error::busy);
    if (auto ok = verify(allowUnmarked); !ok) return ok;
    return body();
}

JournalResult<void> NativeFolderGrantJournal::verify(bool allowUnmarked) const {
    struct stat held {};
    struct stat named {};
    if (::fstat(directoryFD_.get(), &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return kStorage;
    if (held.st_dev != directoryDevice_ || held.st_ino != directoryInode_) return kStorage;
    if (named.st_dev != directoryDevice_ || named.st_ino != directoryInode_) return kStorage;
    if (!S_ISDIR(named.st_mode) || !isPrivate(named)) return kStorage;

    struct stat lock {};
    if (::fstatat(directoryFD_.get(), kLockname, &lock, AT_SYMLINK_NOFOLLOW) != 0) return kStorage;
    if (!S_ISREG(lock.st_mode) || lock.st_dev != lockDevice_ || lock.st_ino != lockInode_ || !isPrivate(lock) ||
        lock.st_nlink != 1)
        return kStorage;
    if (!allowUnmarked && core::firstUseOf(lockFD_.get(), true) != core::FirstUse::established) return kStorage;
    return {};
}

JournalResult<NativeFolderGrantJournal::State> NativeFolderGrantJournal::load() const {
    auto fd = core::openPrivateFile(directoryFD_.get(), kFilename);
    if (!fd) return kStorage;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || !isPrivate(st) || st.st_nlink != 1) return kStorage;
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return kStorage;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!core::readExactlyAt(fd->get(), bytes.data(), bytes.size(), 0)) return kStorage;
    auto state = State::decoded(bytes);
    if (!state) return state;
    // Only the exact canonical bytes of what they decode to are ours.
    auto encoded = state->encoded();
    if (!encoded || *encoded != bytes) return kStorage;
    return state;
}

JournalResult<void> NativeFolderGrantJournal::save(const State& state, bool allowUnmarked) const {
    auto bytes = state.encoded();
    if (!bytes) return core::unexpected(bytes.error());
    if (auto ok = verify(allowUnmarked); !ok) return ok;
    const std::string temporary = ".folders-" + core::uuidUpper() + ".tmp";
    core::UniqueFd fd(::openat(directoryFD_.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return kStorage;
    struct Cleanup {
        int folder;
        const std::string& name;
        core::UniqueFd& fd;
        ~Cleanup() {
            fd.reset();
            ::unlinkat(folder, name.c_str(), 0);
        }
    } cleanup{directoryFD_.get(), temporary, fd};
    if (::fchmod(fd.get(), 0600) != 0 || !core::writeAll(fd.get(), *bytes)) return kStorage;
    if (auto ok = verify(allowUnmarked); !ok) return ok;
    if (::fsync(fd.get()) != 0) return kStorage;
    if (::renameat(directoryFD_.get(), temporary.c_str(), directoryFD_.get(), kFilename) != 0) return kStorage;
    if (::fsync(directoryFD_.get()) != 0) return kStorage;
    return {};
}

JournalResult<void> NativeFolderGrantJournal::mutate(const std::function<JournalResult<void>(State&)>& change) {
    return locked(false, [&]() -> JournalResult<void> {
        auto state = load();
        if (!state) return core::unexpected(state.error());
        auto before = state->encoded();
        if (!before) return core::unexpected(before.error());
        if (auto changed = change(*state); !changed) return changed;
        auto after = state->encoded();
        if (!after) return core::unexpected(after.error());
        if (*after == *before) return {};
        return save(*state, false);
    });
}

JournalResult<void> NativeFolderGrantJournal::reconcile(const std::vector<std::string>& bookmarks) {
    if (bookmarks.size() > kMaxEntries) return core::unexpected(Error::limit);
    std::set<std::string> keys;
    for (const auto& bookmark : bookmarks) keys.insert(digest(bookmark));
    return mutate([&](State& state) -> JournalResult<void> {
        std::erase_if(state.entries, [&](const auto& item) { return !keys.contains(item.first); });
        if (!state.bootstrapped) {
            for (const auto& key : keys) state.entries[key] = {core::uuidLower(), core::uuidLower(), std::nullopt};
            state.bootstrapped = true;
        }
        return {};
    });
}

JournalResult<void> NativeFolderGrantJournal::added(const std::string& bookmark) {
    const std::string key = digest(bookmark);
    return mutate([&](State& state) -> JournalResult<void> {
        if (!state.entries.contains(key) && state.entries.size() >= kMaxEntries) return core::unexpected(Error::limit);
        state.bootstrapped = true;
        state.entries[key] = {core::uuidLower(), core::uuidLower(), std::nullopt};
        return {};
    });
}

JournalResult<void> NativeFolderGrantJournal::removed(const std::vector<std::string>& bookmarks) {
    return mutate([&](State& state) -> JournalResult<void> {
        state.bootstrapped = true;
        for (const auto& bookmark : bookmarks) state.entries.erase(digest(bookmark));
        return {};
    });
}

JournalResult<void> NativeFolderGrantJournal::recordedAnew(
    const std::vector<std::pair<std::string, std::string>>& bookmarks) {
    return mutate([&](State& state) -> JournalResult<void> {
        for (const auto& [before, after] : bookmarks) {
            const auto found = state.entries.find(digest(before));
            if (found == state.entries.end()) continue;
            auto entry = std::move(found->second);
            state.entries.erase(found);
            state.entries[digest(after)] = std::move(entry);
        }
        return {};
    });
}

JournalResult<NativeFolderGrantEntry> NativeFolderGrantJournal::entry(const std::string& bookmark,
                                                               const std::string& rootIdentity) {
    if (!isLowerHex64(rootIdentity)) return core::unexpected(Error::invalid);
    const std::string key = digest(bookmark);
    NativeFolderGrantEntry result;
    auto done = mutate([&](State& state) -> JournalResult<void> {
        const auto found = state.entries.find(key);
        if (found == state.entries.end()) return core::unexpected(Error::expired);
        auto& current = found->second;
        if (current.identity && *current.identity != rootIdentity) current.revision = core::uuidLower();
        current.identity = rootIdentity;
        result = current;
        return {};
    });
    if (!done) return core::unexpected(done.error());
    return result;
}

JournalResult<std::map<std::string, NativeFolderGrantEntry>> NativeFolderGrantJournal::existingEntries(
    const std::vector<std::string>& bookmarks) {
    if (bookmarks.size() > kMaxEntries) return core::unexpected(Error::limit);
    std::map<std::string, NativeFolderGrantEntry> found;
    auto done = locked(false, [&]() -> JournalResult<void> {
        auto state = load();
        if (!state) return core::unexpected(state.error());
        for (const auto& bookmark : bookmarks) {
            if (found.contains(bookmark)) continue;
            const auto entry = state->entries.find(digest(bookmark));
            if (entry != state->entries.end()) found.emplace(bookmark, entry->second);
        }
        return {};
    });
    if (!done) return core::unexpected(done.error());
    return found;
}

JournalResult<void> NativeFolderGrantJournal::runCurrent(const std::vector<NativeFolderGrantPair>& pairs,
                                                  const Validation& validate, const std::function<void()>& body) {
    if (pairs.size() > kMaxEntries) return core::unexpected(Error::invalid);
    std::set<std::string> ids;
    for (const auto& pair : pairs) {
        if (!ids.insert(pair.second.id).second) return core::unexpected(Error::invalid);
    }
    return locked(false, [&]() -> JournalResult<void> {
        auto state = load();
        if (!state) return core::unexpected(state.error());
        for (const auto& [bookmark, held] : pairs) {
            if (!held.identity) return core::unexpected(Error::expired);
            const auto stored = state->entries.find(digest(bookmark));
            if (stored == state->entries.end() || !stored->second.identity || stored->second != held)
                return core::unexpected(Error::expired);
        }
        if (validate) {
            for (const auto& [bookmark, held] : pairs) {
                if (validate(held)) continue;
                // The grant may no longer mean the folder it was listed as: its revision ends here.
                state->entries[digest(bookmark)].revision = core::uuidLower();
                if (auto saved = save(*state, false); !saved) return saved;
                return core::unexpected(Error::expired);
            }
        }
        body();
        return {};
    });
}

}  // namespace vantorel::files
