#pragma once
// Secret store on the freedesktop Secret Service (libsecret): one item per (service, account)
// in the user's default collection, marked with our own schema so foreign items never match.
//
// Add is insert-only. The Secret Service itself cannot do that (creating an item either
// replaces a match or makes a second item with the same attributes), so every writing operation
// runs its look-up and its change while holding a process-wide mutex and an exclusive flock on a
// lock file in the data folder: two writers, in one process or in several, are serialised and the
// second one finds the first one's item.
//
// A locked keyring answers a write only once somebody types its password at its unlock prompt,
// which may be on a display nobody sees. Every call therefore waits at most `answerBound`, and
// only a moment once the process is asked to quit (core/termination.h); a call given up on is a
// failure, said in one log line, and its prompt is dismissed.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/secret_store.h"

namespace vantorel::platform {

class LibsecretStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds kAnswerBound{30'000};
    // How long a call may still wait once the process is asked to quit.
    static constexpr std::chrono::milliseconds kQuittingBound{1'000};

    // The lock file dataFolder()/"secret-store.lock"; the folder is created when missing.
    LibsecretStore();
    // This lock file, in a folder that must already exist unless `createFolder`.
    explicit LibsecretStore(std::filesystem::path lockFile, bool createFolder = false,
                            std::chrono::milliseconds answerBound = kAnswerBound);

    SecretStatus add(const SecretItemKey& key, std::string_view value) override;
    SecretStatus update(const SecretItemKey& key, std::string_view value) override;
    SecretLookup find(const SecretItemKey& key) override;
    SecretStatus remove(const SecretItemKey& key) override;

    // Schema name every item of ours carries.
    static constexpr const char* kSchemaName = "com.glenmarsh.vantorel.Secret";

private:
    class WriteLock;
    std::filesystem::path lockFile() const;

    std::optional<std::filesystem::path> lockFile_;
    bool createFolder_ = true;
    std::chrono::milliseconds answerBound_ = kAnswerBound;
    std::mutex mutex_;
};

}  // namespace vantorel::platform
