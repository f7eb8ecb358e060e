#pragma once
// Constants shared by the agent's device credential client and the local control plane's verifier.
// Kept free of heavy includes so the control plane can use it alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/digest.h"

namespace vantorel::account::device_credentials {

// Put in front of every nonce before it is signed, so these signatures can never pass for a
// signature of anything else. 24 printable characters and a line feed.
inline constexpr std::string_view kDomainLine = "vantorel-device-proof-v1\n";
static_assert(kDomainLine.size() == 25);

inline constexpr std::string_view kChallengeOperation = "challenge";
inline constexpr std::string_view kFinishOperation = "finish";
// Request paths are "/" + kPathPrefix + operation.
inline constexpr std::string_view kPathPrefix = "native/device-credentials/";

inline constexpr std::string_view kPurposeEnroll = "enroll";
inline constexpr std::string_view kPurposeConnect = "connect";

inline constexpr size_t kMaxAnswerBytes = 4096;
inline constexpr int64_t kMaxNonceLifetimeMillis = 65'000;
inline constexpr int64_t kMaxProofLifetimeMillis = 35'000;
inline constexpr int64_t kMaxGeneration = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr size_t kNonceLength = 43;
inline constexpr size_t kProofLength = 43;
inline constexpr size_t kMaxTokenBytes = 16'384;

using core::isBase64Url43;

}  // namespace vantorel::account::device_credentials
