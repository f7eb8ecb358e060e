#include "files/grants/sensitive_content.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantorel::files::sensitive {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::array<std::string_view, 4> kKeyLines{"PRIVATE KEY-----", "RSA PRIVATE KEY-----",
                                                     "EC PRIVATE KEY-----", "OPENSSH PRIVATE KEY-----"};
constexpr std::string_view kServiceAccountMember = "\"private_key\"";
constexpr std::string_view kLive = "_live_";  // "sk_live_", "rk_live_"
constexpr std::string_view kWebhook = "whsec_";
constexpr std::size_t kKeyTail = 12;

// Long enough to hold any marker with its tail: a block repeats this much of the one before it.
constexpr std::size_t kOverlap = 64;
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kMaxRemembered = 1024;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every place `needle` occurs, handed to `hit` until it answers true.
template <typename F>
bool anyOccurrence(std::string_view bytes, std::string_view needle, F&& hit) {
    const char* at = bytes.data();
    const char* end = bytes.data() + bytes.size();
    while (at < end) {
        const void* found = ::memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
        if (found == nullptr) return false;
        const auto position = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (hit(position)) return true;
        at = static_cast<const char*>(found) + 1;
    }
    return false;
}

bool keyTailAt(std::string_view bytes, std::size_t from) {
    if (bytes.size() < from + kKeyTail) return false;
    for (std::size_t i = 0; i < kKeyTail; ++i) {
        if (!isAlnum(bytes[from + i])) return false;
    }
    return true;
}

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

bool readAt(int fd, char* into, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool containsCredential(std::string_view bytes) {
    const bool keyLine = anyOccurrence(bytes, kBegin, [&](std::size_t at) {
        const auto rest = bytes.substr(at + kBegin.size());
        for (const auto line : kKeyLines) {
            if (rest.starts_with(line)) return true;
        }
        return false;
    });
    if (keyLine) return true;
    if (bytes.find(kServiceAccountMember) != std::string_view::npos) return true;
    const bool live = anyOccurrence(bytes, kLive, [&](std::size_t at) {
        if (at < 2) return false;
        const auto prefix = bytes.substr(at - 2, 2);
        return (prefix == "sk" || prefix == "rk") && keyTailAt(bytes, at + kLive.size());
    });
    if (live) return true;
    return anyOccurrence(bytes, kWebhook, [&](std::size_t at) { return keyTailAt(bytes, at + kWebhook.size()); });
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
        if (!readAt(fd, buffer.data(), size, at)) return Scan::unreadable;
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
