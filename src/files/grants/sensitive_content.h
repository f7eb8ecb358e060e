#pragma once
// The content scan of confined reads: the shared detector's key material (private-key begin lines
// and a card-payment provider's live keys, core/sensitive_content.h) and the member name under which
// cloud service-account key files keep their private key, all matched on bytes.
//
// A read scans its file from byte 0 to the end of its window, streamed; the clean extent found is
// remembered per file version (device, inode, size and times), so reading a file front to back
// scans each byte about once.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::files::sensitive {

// Whether the bytes hold a credential marker.
bool containsCredential(std::string_view bytes);

enum class Scan : std::uint8_t { clean, sensitive, unreadable };

// Scans [0, end) of the open file, skipping what an earlier scan of this version found clean.
// `unreadable` when a read fails or ends early.
Scan scanPrefix(int fd, const std::string& version, std::int64_t end);
// Remembers [0, end) of this version as clean (after the read proved the version unchanged).
void rememberClean(const std::string& version, std::int64_t end);
// Forgets every remembered extent (tests).
void forgetCleanExtents();

}  // namespace vantorel::files::sensitive
