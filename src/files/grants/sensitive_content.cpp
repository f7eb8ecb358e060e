#include "files/grants/sensitive_content.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/private_files.h"
#include "core/sensitive_content.h"

namespace vantorel::files::sensitive {

namespace {

constexpr std::string_view kServiceAccountMember = "\"private_key\"";

// Long enough to hold any marker with its tail: a block repeats this much of the one before it.
constexpr std::size_t kOverlap = 64;
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kMaxRemembered = 1024;

struct Remembered {
    std::mutex mutex;
    std::unordered_map<std::string, std::int64_t> clean;
};

Remembered& remembered() {
    static Remembered instance;
    return instance;
}

std::int64_t cleanExtent(const std::string& version) {
    auto& store = remembered();
    std::lock_guard lock(store.mutex);
    const auto found = store.clean.find(version);
    return found == store.clean.end() ? 0 : found->second;
}

}  // namespace

bool containsCredential(std::string_view bytes) {
    return core::sensitive::containsKeyMaterial(bytes) || bytes.find(kServiceAccountMember) != std::string_view::npos;
}

Scan scanPrefix(int fd, const std::string& version, std::int64_t end) {
    const std::int64_t known = cleanExtent(version);
    if (known >= end) return Scan::clean;
    // A marker that straddles the remembered end was not seen yet: start a little before it.
    std::int64_t at = known > static_cast<std::int64_t>(kOverlap) ? known - static_cast<std::int64_t>(kOverlap) : 0;
    thread_local std::vector<char> buffer;
    buffer.resize(kBlock);
    while (at < end) {
        const auto size = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kBlock), end - at));
        if (!core::readExactlyAt(fd, buffer.data(), size, at)) return Scan::unreadable;
        if (containsCredential(std::string_view(buffer.data(), size))) return Scan::sensitive;
        if (at + static_cast<std::int64_t>(size) >= end) break;
        at += static_cast<std::int64_t>(size - kOverlap);
    }
    return Scan::clean;
}

void rememberClean(const std::string& version, std::int64_t end) {
    auto& store = remembered();
    std::lock_guard lock(store.mutex);
    if (store.clean.size() >= kMaxRemembered && !store.clean.contains(version)) store.clean.clear();
    auto& extent = store.clean[version];
    extent = std::max(extent, end);
}

void forgetCleanExtents() {
    auto& store = remembered();
    std::lock_guard lock(store.mutex);
    store.clean.clear();
}

}  // namespace vantorel::files::sensitive
