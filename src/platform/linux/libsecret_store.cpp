#include "platform/linux/libsecret_store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#undef signals  // glib's headers use the name Qt defines as a macro
#include <glib-unix.h>
#include <libsecret/secret.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/termination.h"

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

// One libsecret call, run on a main context of its own so that it can be given up on: at its
// bound, or a moment after the process is asked to quit, it is cancelled, which dismisses an
// unlock prompt it waits for. Start it with cancellable(), finished() and this object.
class BoundedCall {
public:
    BoundedCall(std::chrono::milliseconds bound, std::string what)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()), what_(std::move(what)),
          state_(new State) {
        g_main_context_push_thread_default(context_);
        const bool quitting = core::terminationRequested();
        const auto limit = quitting ? std::min(bound, LibsecretStore::kQuittingBound) : bound;
        watch(g_timeout_source_new(guint(limit.count())), G_SOURCE_FUNC(&BoundedCall::onBound));
        boundSeconds_ = int((limit.count() + 999) / 1000);
        if (const int fd = core::terminationRequestedFd(); fd >= 0 && !quitting)
            watch(g_unix_fd_source_new(fd, G_IO_IN), G_SOURCE_FUNC(&BoundedCall::onQuit));
    }
    ~BoundedCall() {
        for (GSource* source : sources_) {
            g_source_destroy(source);
            g_source_unref(source);
        }
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
        // A cancelled call leaves libsecret's shared connection without its secret session (every
        // later write failing at once): the next call makes a new one.
        if (cancelled_) secret_service_disconnect();
        // A call that never came back after its cancellation keeps its state (it is never
        // called back, since nothing runs its context any more).
        if (state_->result || !state_->pending) {
            if (state_->result) g_object_unref(state_->result);
            delete state_;
        }
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    static void finished(GObject*, GAsyncResult* result, gpointer data) {
        static_cast<State*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    gpointer data() {
        state_->pending = true;
        return state_;
    }

    // Runs the context until the call has come back (given up on or not); its result, or none
    // when it did not come back even after its cancellation.
    GAsyncResult* wait() {
        while (!state_->result && !graceOver_) g_main_context_iteration(context_, TRUE);
        return state_->result;
    }

private:
    struct State {
        GAsyncResult* result = nullptr;
        bool pending = false;
    };

    void watch(GSource* source, GSourceFunc callback) {
        g_source_set_callback(source, callback, this, nullptr);
        g_source_attach(source, context_);
        sources_.push_back(source);
    }
    void giveUp(const std::string& why) {
        if (std::exchange(cancelled_, true)) return;
        core::log("Keyring", why + ": gave up on " + what_);
        g_cancellable_cancel(cancellable_);
        // A cancelled call comes back at once; one that does not is left behind.
        watch(g_timeout_source_new(guint(kCancelGrace.count())), G_SOURCE_FUNC(&BoundedCall::onGraceOver));
    }
    static gboolean onBound(gpointer self) {
        auto* call = static_cast<BoundedCall*>(self);
        call->giveUp("No answer from the keyring within " + std::to_string(call->boundSeconds_) +
                     " s (a locked keyring waits for its password at its unlock prompt)");
        return G_SOURCE_REMOVE;
    }
    // The signature of a descriptor source's callback.
    static gboolean onQuit(gint, GIOCondition, gpointer self) {
        static_cast<BoundedCall*>(self)->giveUp("Stopped waiting for the keyring: the agent is quitting");
        return G_SOURCE_REMOVE;
    }
    static gboolean onGraceOver(gpointer self) {
        static_cast<BoundedCall*>(self)->graceOver_ = true;
        return G_SOURCE_REMOVE;
    }

    static constexpr std::chrono::milliseconds kCancelGrace{1'000};
    GMainContext* context_;
    GCancellable* cancellable_;
    std::string what_;
    State* state_;
    std::vector<GSource*> sources_;
    int boundSeconds_ = 0;
    bool cancelled_ = false;
    bool graceOver_ = false;
};

std::string itemName(const SecretItemKey& key) { return "item '" + key.account + "' of '" + key.service + "'"; }

SecretLookup lookup(const SecretItemKey& key, std::chrono::milliseconds bound) {
    Attributes attributes(key);
    ErrorHolder error;
    ValueHolder found;
    {
        BoundedCall call(bound, "reading " + itemName(key));
        secret_password_lookupv(schema(), attributes.get(), call.cancellable(), &BoundedCall::finished, call.data());
        GAsyncResult* result = call.wait();
        if (!result) return {SecretStatus::failure(), std::nullopt};
        found.value = secret_password_lookup_binary_finish(result, &error.error);
    }
    if (error.error) return {error.failure(), std::nullopt};
    if (!found.value) return {SecretStatus::itemNotFound(), std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.value, &length);
    if (!bytes) return {SecretStatus::success(), std::nullopt};
    return {SecretStatus::success(), std::string(bytes, length)};
}

// Creates the item, or replaces the value of the one that matches.
SecretStatus store(const SecretItemKey& key, std::string_view bytes, std::chrono::milliseconds bound) {
    Attributes attributes(key);
    ErrorHolder error;
    ValueHolder value;
    value.value = secret_value_new(bytes.data(), gssize(bytes.size()), "application/octet-stream");
    const std::string label = key.service + " " + key.account;
    BoundedCall call(bound, "writing " + itemName(key));
    secret_password_storev_binary(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.value,
                                  call.cancellable(), &BoundedCall::finished, call.data());
    GAsyncResult* result = call.wait();
    if (!result) return SecretStatus::failure();
    const gboolean ok = secret_password_store_finish(result, &error.error);
    if (!ok || error.error) return error.failure();
    return SecretStatus::success();
}

SecretStatus clear(const SecretItemKey& key, std::chrono::milliseconds bound) {
    Attributes attributes(key);
    ErrorHolder error;
    BoundedCall call(bound, "deleting " + itemName(key));
    secret_password_clearv(schema(), attributes.get(), call.cancellable(), &BoundedCall::finished, call.data());
    GAsyncResult* result = call.wait();
    if (!result) return SecretStatus::failure();
    const gboolean removed = secret_password_clear_finish(result, &error.error);
    if (error.error) return error.failure();
    return removed ? SecretStatus::success() : SecretStatus::itemNotFound();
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

LibsecretStore::LibsecretStore(std::filesystem::path lockFile, bool createFolder,
                               std::chrono::milliseconds answerBound)
    : lockFile_(std::move(lockFile)), createFolder_(createFolder), answerBound_(answerBound) {}

std::filesystem::path LibsecretStore::lockFile() const {
    return lockFile_ ? *lockFile_ : core::dataFolder() / "secret-store.lock";
}

SecretStatus LibsecretStore::add(const SecretItemKey& key, std::string_view value) {
    WriteLock lock(*this);
    if (!lock.locked()) return SecretStatus::failure();
    const auto existing = lookup(key, answerBound_);
    if (existing.status.isSuccess()) return SecretStatus::duplicateItem();
    if (!existing.status.isNotFound()) return existing.status;
    return store(key, value, answerBound_);
}

SecretStatus LibsecretStore::update(const SecretItemKey& key, std::string_view value) {
    WriteLock lock(*this);
    if (!lock.locked()) return SecretStatus::failure();
    const auto existing = lookup(key, answerBound_);
    if (!existing.status.isSuccess()) return existing.status;
    return store(key, value, answerBound_);
}

SecretLookup LibsecretStore::find(const SecretItemKey& key) { return lookup(key, answerBound_); }

SecretStatus LibsecretStore::remove(const SecretItemKey& key) {
    WriteLock lock(*this);
    if (!lock.locked()) return SecretStatus::failure();
    return clear(key, answerBound_);
}

}  // namespace vantorel::platform
