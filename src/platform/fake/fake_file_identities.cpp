#include "platform/fake/fake_file_identities.h"

#include <fcntl.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace vantorel::platform {

namespace {

// One file, however it is reached (the mount id and mode aside).
bool sameFile(const FileIdentityFacts& a, const FileIdentityFacts& b) {
    return a.device == b.device && a.inode == b.inode && a.birth == b.birth && a.handle == b.handle;
}

}  // namespace

FakeFileIdentities::FakeFileIdentities() {
    setFileIdentityReaderForTesting([this](int fd) { return read(fd); });
}

FakeFileIdentities::~FakeFileIdentities() { setFileIdentityReaderForTesting({}); }

core::Expected<FileIdentityFacts, int> FakeFileIdentities::kernelFactsAt(const std::string& path) {
    core::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return core::unexpected(errno);
    return kernelFileIdentity(fd.get());
}

bool FakeFileIdentities::report(const std::string& path, FileIdentityFacts facts) {
    const auto kernel = kernelFactsAt(path);
    if (!kernel) return false;
    facts.mode = kernel->mode;
    std::lock_guard lock(mutex_);
    std::erase_if(reported_, [&](const auto& item) { return sameFile(item.first, *kernel); });
    reported_.emplace_back(*kernel, std::move(facts));
    return true;
}

core::Expected<FileIdentityFacts, int> FakeFileIdentities::read(int fd) {
    auto kernel = kernelFileIdentity(fd);
    if (!kernel) return kernel;
    std::lock_guard lock(mutex_);
    for (const auto& [known, reported] : reported_) {
        if (!sameFile(known, *kernel)) continue;
        auto facts = reported;
        facts.mountId = kernel->mountId;
        return facts;
    }
    return kernel;
}

}  // namespace vantorel::platform
