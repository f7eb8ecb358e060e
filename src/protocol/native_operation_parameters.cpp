#include "protocol/native_operation_parameters.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace vantorel::protocol {

namespace {

using core::json::Type;
using Failure = core::Unexpected<NativeParametersError>;

Failure invalid() { return core::unexpected(NativeParametersError::invalidArguments); }
Failure malformed() { return core::unexpected(NativeParametersError::malformedJson); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cheap exact pre-filter: the expression below cannot match a text without one of these, and
// most values (and every clipboard text up to 50,000 bytes) have none.
bool mayHoldCredential(std::string_view text) {
    return text.find("-----BEGIN ") != std::string_view::npos || text.find("_live_") != std::string_view::npos ||
           text.find("whsec_") != std::string_view::npos;
}

const icu::RegexPattern* credentialPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8("-----BEGIN (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----"
                                         "|(?:sk|rk)_live_[A-Za-z0-9]{12}"
                                         "|whsec_[A-Za-z0-9]{12}"),
            0, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    return pattern.get();
}

}  // namespace

bool looksLikeCredential(std::string_view text) {
    if (!mayHoldCredential(text)) return false;
    const icu::RegexPattern* pattern = credentialPattern();
    if (pattern == nullptr) return true;  // refuse rather than let a secret through unscreened
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
    if (U_FAILURE(status)) return true;
    const bool found = matcher->find(status);
    return found || U_FAILURE(status);
}

core::Expected<core::json::Document, NativeParametersError> readNativeParameters(std::string_view json) {
    if (json.size() > kNativeParametersMaxBytes) return invalid();
    // The strict reader calls empty input refused; for us it is simply not JSON.
    if (std::all_of(json.begin(), json.end(), isJsonSpace)) return malformed();
    auto document = core::json::parseObject(json, {kNativeParametersMaxBytes, 256});
    if (!document) {
        // A list at the top or a repeated name: JSON, but not parameters.
        return document.error() == core::json::ParseFailure::malformed ? malformed() : invalid();
    }
    // A key given twice never gets here: the strict reader compares every key with its escapes
    // resolved (and in normal form C), which is what a scan of the raw bytes would find.
    const core::json::Value root = document->root();
    for (const core::json::Member member : root.members()) {
        const Type type = member.value.type();
        if (type == Type::null || type == Type::array || type == Type::object) return invalid();
    }
    for (const core::json::Member member : root.members()) {
        if (member.value.isString() && looksLikeCredential(member.value.string())) return invalid();
    }
    return std::move(*document);
}

}  // namespace vantorel::protocol
