#pragma once
// File identities as a test wants them read: while it lives, the file now at a path reads as the
// facts it is given (a folder made again with the inode and birth time of the one it replaced, say);
// every other file reads as the kernel says.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

namespace vantorel::platform {

class FakeFileIdentities {
public:
    FakeFileIdentities();
    ~FakeFileIdentities();
    FakeFileIdentities(const FakeFileIdentities&) = delete;
    FakeFileIdentities& operator=(const FakeFileIdentities&) = delete;

    // The file at `path` now (its last component not followed) reads as `facts` from now on; false
    // when there is none.
    bool report(const std::string& path, FileIdentityFacts facts);
    // What the kernel says of the file at `path` (its last component not followed).
    static core::Expected<FileIdentityFacts, int> kernelFactsAt(const std::string& path);

private:
    core::Expected<FileIdentityFacts, int> read(int fd);

    std::mutex mutex_;
    // What the kernel says of a file, and what it reads as.
    std::vector<std::pair<FileIdentityFacts, FileIdentityFacts>> reported_;
};

}  // namespace vantorel::platform
