#include "protocol/coding.h"

namespace vantorel::protocol {

void DecodeFailure::prependIndex(std::size_t index) {
    std::string segment(1, '[');
    segment.append(std::to_string(index));
    segment.push_back(']');
    segments_.push_back(std::move(segment));
}

DecodeError DecodeFailure::error() const {
    DecodeError e;
    e.problem = problem_;
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (!e.path.empty() && (*it)[0] != '[') e.path += '.';
        e.path += *it;
    }
    return e;
}

const char* DecodeFailure::what() const noexcept {
    if (what_.empty()) {
        try {
            what_ = error().description();
        } catch (...) {
            return problem_.c_str();
        }
    }
    return what_.c_str();
}

namespace coding {

void fail(std::string problem) { throw DecodeFailure(std::move(problem)); }

void failAt(const char* key, std::string problem) {
    DecodeFailure f(std::move(problem));
    f.prependKey(key);
    throw f;
}

std::string asString(const Json& v) {
    if (!v.is_string()) fail("expected string");
    return v.get<std::string>();
}

std::int64_t asInt64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail("integer out of range for 64-bit signed");
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    fail("expected integer");
}

double asDouble(const Json& v) {
    if (!v.is_number()) fail("expected number");
    return v.get<double>();
}

bool asBool(const Json& v) {
    if (!v.is_boolean()) fail("expected boolean");
    return v.get<bool>();
}

ObjectReader::ObjectReader(const Json& value) : object_(value) {
    if (!value.is_object()) fail("expected object");
}

const Json* ObjectReader::find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& ObjectReader::need(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) failAt(key, "missing required key");
    if (it->is_null()) failAt(key, "null for required key");
    return *it;
}

std::map<std::string, std::string> ObjectReader::readStringMap(const Json& v) {
    if (!v.is_object()) fail("expected object");
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) failAt(it.key().c_str(), "expected string");
        out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
}

}  // namespace coding
}  // namespace vantorel::protocol
