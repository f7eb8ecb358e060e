#pragma once
// The process's time zone set for one test (TZ, re-read by the C library and by Qt), then put back.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vantorel::testing {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        if (const char* before = std::getenv("TZ")) previous_ = before;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace vantorel::testing
