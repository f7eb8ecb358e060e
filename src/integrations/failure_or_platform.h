#pragma once

#include <optional>
#include <system_error>

namespace vantorel::integrations {

// A failure of one of the integrations' own kinds, or the platform's error passed on unchanged.
template <typename Failure>
struct FailureOrPlatform {
    std::optional<Failure> failure;  // none: a platform error
    std::error_code platform;

    static FailureOrPlatform of(Failure failure) { return FailureOrPlatform{failure, {}}; }
    static FailureOrPlatform system(int code) {
        return FailureOrPlatform{std::nullopt, std::error_code(code, std::generic_category())};
    }
    bool is(Failure f) const { return failure == f; }
    bool operator==(const FailureOrPlatform&) const = default;
};

}  // namespace vantorel::integrations
