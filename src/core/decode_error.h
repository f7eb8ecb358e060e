#pragma once
// Why a record did not decode: where (a key path such as "payload.apps[2].pid") and what was wrong.

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace vantorel::core {

struct DecodeError {
    std::string path;     // empty when the value itself is at fault
    std::string problem;  // "missing required key", "expected string", ...

    std::string description() const { return path.empty() ? problem : path + ": " + problem; }
};

// Thrown inside record codecs only; each area's public face turns it into its own error value.
class DecodeFailure : public std::exception {
public:
    explicit DecodeFailure(std::string problem) : problem_(std::move(problem)) {}

    // Called while unwinding out of a nested value, innermost first.
    void prependKey(std::string key) { segments_.push_back(std::move(key)); }
    void prependIndex(std::size_t index);

    DecodeError error() const;
    const char* what() const noexcept override;

private:
    std::string problem_;
    std::vector<std::string> segments_;  // outermost last
    mutable std::string what_;
};

[[noreturn]] void failDecode(std::string problem);
[[noreturn]] void failDecodeAt(std::string_view key, std::string problem);

}  // namespace vantorel::core
