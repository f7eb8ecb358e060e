#include "platform/linux/libsecret_store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#undef signals  // glib's headers use the name Qt defines as a macro
#include <libsecret/secret.h>

#include "core/paths.h"
#include "core/private_files.h"

namespace vantorel::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = LibsecretStore::kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// The attribute table of one item; borrows the key's strings.
class Attributes {
public:
    explicit Attributes(const SecretItemKey& key) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(key.service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    SecretStatus failure() const { return SecretStatus::failure(error ? error->code : SecretStatus::kUnavailable); }
};

struct ValueHolder {
    SecretValue* value = nullptr;
    ~ValueHolder() {
        if (value) secret_value_unref(value);
    }
};

SecretLookup lookup(const SecretItemKey& key) {
    Attributes attributes(key);
    ErrorHolder error;
    ValueHolder found;
    found.value = secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &error.error);
    if (error.error) return {error.failure(), std::nullopt};
    if (!found.value) return {SecretStatus::itemNotFound(), std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.value, &length);
    if (!bytes) return {SecretStatus::success(), std::nullopt};
    return {SecretStatus::success(), std::string(bytes, length)};
}

// Creates the item, or replaces the value of the one that matches.
SecretStatus store(const SecretItemKey& key, std::string_view bytes) {
    Attributes attributes(key);
    ErrorHolder error;
    ValueHolder value;
    value.value = secret_value_new(bytes.data(), gssize(bytes.size()), "application/octet-stream");
    const std::string label = key.service + " " + key.account;
    const gboolean ok = secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value.value, nullptr, &error.error);
    if (!ok || error.error) return error.failure();
    return SecretStatus::success();
}

}  // namespace

// Holds the store's mutex and the lock file for one writing operation.
class LibsecretStore::WriteLock {
public:
    explicit WriteLock(LibsecretStore& store) : guard_(store.mutex_) {
        const auto path = store.lockFile();
        auto folder = store.createFolder_ ? core::openPrivateFolder(path.parent_path()) : existingFolder(path.parent_path());
        if (!folder) return;
        auto fd = core::openPrivateFile(folder->get(), path.filename().native(),
                                        {.write = true, .create = true, .tighten = true});
        if (!fd) return;
        int rc;
        do rc = ::flock(fd->get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) fd_ = std::move(*fd);
    }
    bool locked() const { return fd_.valid(); }

private:
    static core::Expected<core::UniqueFd, core::FileError> existingFolder(const std::filesystem::path& folder) {
        core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return core::unexpected(core::FileError::io);
        return fd;
    }

    std::lock_guard<std::mutex> guard_;
    // Closing it releases the flock.
    core::UniqueFd fd_;
};

LibsecretStore::LibsecretStore() = default;

LibsecretStore::LibsecretStore(std::filesystem::path lockFile, bool createFolder)
    : lockFile_(std::move(lockFile)), createFolder_(createFolder) {}

std::filesystem::path LibsecretStore::lockFile() const {
    return lockFile_ ? *lockFile_ : core::dataFolder() / "secret-store.lock";
}

SecretStatus LibsecretStore::add(const SecretItemKey& key, std::string_view value) {
    WriteLock lock(*this);
    if (!lock.locked()) return SecretStatus::failure();
    const auto existing = lookup(key);
    if (existing.status.isSuccess()) return SecretStatus::duplicateItem();
    if (!existing.status.isNotFound()) return existing.status;
    return store(key, value);
}

SecretStatus LibsecretStore::update(const SecretItemKey& key, std::string_view value) {
    WriteLock lock(*this);
    if (!lock.locked()) return SecretStatus::failure();
    const auto existing = lookup(key);
    if (!existing.status.isSuccess()) return existing.status;
    return store(key, value);
}

SecretLookup LibsecretStore::find(const SecretItemKey& key) { return lookup(key); }

SecretStatus LibsecretStore::remove(const SecretItemKey& key) {
    WriteLock lock(*this);
    if (!lock.locked()) return SecretStatus::failure();
    Attributes attributes(key);
    ErrorHolder error;
    const gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error.error);
    if (error.error) return error.failure();
    return removed ? SecretStatus::success() : SecretStatus::itemNotFound();
}

}  // namespace vantorel::platform
