#pragma once
// The exception that carries one case of an area's error enumeration inside a transaction body
// or a codec (see the rule in core/expected.h). The enumeration lives in the area that owns it
// and offers `std::string_view toString(E)`.

#include <exception>
#include <string>
#include <string_view>

namespace vantorel::core {

template <typename E>
class NativeFailure : public std::exception {
public:
    explicit NativeFailure(E error) : error_(error), what_(std::string(toString(error))) {}
    E error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    E error_;
    std::string what_;
};

}  // namespace vantorel::core
