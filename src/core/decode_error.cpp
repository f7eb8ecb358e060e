#include "core/decode_error.h"

namespace vantorel::core {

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

void failDecode(std::string problem) { throw DecodeFailure(std::move(problem)); }

void failDecodeAt(std::string_view key, std::string problem) {
    DecodeFailure f(std::move(problem));
    f.prependKey(std::string(key));
    throw f;
}

}  // namespace vantorel::core
