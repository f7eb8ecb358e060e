#pragma once
// Error cases shared with the areas that call the store. They are declared here, the lowest
// area that throws them, so the clipboard and typed-operation areas can reuse them.

#include <string_view>

#include "core/failure.h"

namespace vantorel::storage {

enum class NativeClipboardError { changed, unavailable, sensitive, unsupported, writeFailed };
enum class NativeClipboardOriginalError { changed, unsupported, limit, corrupt };
enum class NativeDispatchError { invalidCommand, invalidArguments, unsupported, enforcementNotReady, effectFailed };

std::string_view toString(NativeClipboardError error);
std::string_view toString(NativeClipboardOriginalError error);
std::string_view toString(NativeDispatchError error);

template <typename E>
using NativeFailure = core::NativeFailure<E>;

using NativeClipboardFailure = NativeFailure<NativeClipboardError>;
using NativeClipboardOriginalFailure = NativeFailure<NativeClipboardOriginalError>;
using NativeDispatchFailure = NativeFailure<NativeDispatchError>;

}  // namespace vantorel::storage
