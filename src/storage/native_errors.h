#pragma once
// Error cases shared with the areas that call the store. They are declared here, the lowest
// area that throws them, so the clipboard and typed-operation areas can reuse them.

#include <exception>
#include <string>
#include <string_view>

namespace vantorel::storage {

enum class NativeClipboardError { changed, unavailable, sensitive, unsupported, writeFailed };
enum class NativeClipboardOriginalError { changed, unsupported, limit, corrupt };
enum class NativeDispatchError { invalidCommand, invalidArguments, unsupported, enforcementNotReady, effectFailed };

std::string_view toString(NativeClipboardError error);
std::string_view toString(NativeClipboardOriginalError error);
std::string_view toString(NativeDispatchError error);

// The exception that carries one of the cases above.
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

using NativeClipboardFailure = NativeFailure<NativeClipboardError>;
using NativeClipboardOriginalFailure = NativeFailure<NativeClipboardOriginalError>;
using NativeDispatchFailure = NativeFailure<NativeDispatchError>;

}  // namespace vantorel::storage
