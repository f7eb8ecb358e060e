#include "core/strict_json.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <set>
#include <string>
#include <vector>

namespace vantorel::core {

namespace {

using json = nlohmann::json;

// Canonically equivalent spellings of a name compare equal in NFC.
std::string normalisedName(const std::string& name) {
    bool ascii = true;
    for (unsigned char c : name) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return name;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return name;
    icu::UnicodeString normalised = nfc->normalize(icu::UnicodeString::fromUTF8(name), status);
    if (U_FAILURE(status)) return name;
    std::string out;
    normalised.toUTF8String(out);
    return out;
}

// Builds the document like the ordinary reader, and refuses duplicate names and deep nesting.
class StrictHandler {
public:
    explicit StrictHandler(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        names_.emplace_back();
        isObject_.push_back(true);
        return dom_.start_object(n);
    }
    bool key(json::string_t& k) {
        if (!names_.back().insert(normalisedName(k)).second) {
            invalid = true;
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        names_.pop_back();
        isObject_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        names_.emplace_back();
        isObject_.push_back(false);
        return dom_.start_array(n);
    }
    bool end_array() {
        names_.pop_back();
        isObject_.pop_back();
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        malformed = true;
        return false;
    }

    bool invalid = false;
    bool malformed = false;

private:
    bool enter() {
        if (isObject_.size() >= NativeRemoteInput::kMaxDepth) {
            invalid = true;
            return false;
        }
        return true;
    }
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<std::set<std::string>> names_;
    std::vector<bool> isObject_;
};

}  // namespace

Expected<json, NativeRemoteInput::Failure> NativeRemoteInput::validatedObject(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxBytes) return unexpected(Failure::invalid);
    json root;
    StrictHandler handler(root);
    const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &handler, json::input_format_t::json, true);
    if (handler.invalid) return unexpected(Failure::invalid);
    if (!ok || handler.malformed) return unexpected(Failure::malformed);
    if (root.is_object()) return root;
    // A list is well-formed but not ours; other top-level values are fragments the standard reader refuses.
    return unexpected(root.is_array() ? Failure::invalid : Failure::malformed);
}

}  // namespace vantorel::core
