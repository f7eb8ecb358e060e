#pragma once
// The one sensitive-content detector of the agent. Every place that decides whether text looks like
// a credential asks here: the clipboard snapshot and history, the clipboard store's checks, the
// original payload's credential test, the target resolver's clipboard scope and the chat guard.
// Confined file reads scan their bytes with containsKeyMaterial (plus checks of their own).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vantorel::core::sensitive {

// The lower-case markers, in order: credential words, setting names and the prefixes of the common
// token forms. Text holding one of them (compared after lower-casing) is sensitive.
std::span<const std::string_view> markers();

// Private-key material on raw bytes, case-sensitive: a PEM private-key begin line (no key type,
// RSA, EC or OpenSSH), or a payment provider's live secret, live restricted or webhook-signing key
// prefix followed by at least twelve ASCII letters or digits.
bool containsKeyMaterial(std::string_view bytes);
// The number (from 1, in the order of markers()) of the marker the key material found first starts
// with; none without key material.
std::optional<std::size_t> keyMaterialMarker(std::string_view bytes);

// Text (UTF-8; invalid sequences read as U+FFFD) of more than eight user-perceived characters that,
// lower-cased, holds a marker, or that holds key material. Eight characters or fewer never are.
bool isSensitiveText(std::string_view text);
// Why isSensitiveText holds: the number (from 1, in the order of markers()) of the first marker the
// lower-cased text holds, else that of its key material; none when the text is not sensitive. A
// number says which test matched without saying what the text holds.
std::optional<std::size_t> sensitiveMarker(std::string_view text);

}  // namespace vantorel::core::sensitive
