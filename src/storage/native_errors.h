#pragma once
// The error cases the store throws inside its transaction bodies. The clipboard and dispatch
// cases are thrown here too (a confirmed pin of a changed item, a sensitive item, a window
// configuration that no longer matches), so they live in the lowest area that throws them.

#include <string_view>

#include "core/failure.h"

namespace vantorel::storage {

enum class NativeClipboardError { changed, unavailable, sensitive, unsupported, writeFailed };
enum class NativeClipboardOriginalError { changed, unsupported, limit, corrupt };
enum class NativeDispatchError { invalidCommand, invalidArguments, unsupported, enforcementNotReady, effectFailed };

std::string_view toString(NativeClipboardError error);
std::string_view toString(NativeClipboardOriginalError error);
std::string_view toString(NativeDispatchError error);

// The failure that carries a case through a transaction body (core's, under its older name here).
template <typename E>
using NativeFailure = core::NativeFailure<E>;

using NativeClipboardFailure = NativeFailure<NativeClipboardError>;
using NativeClipboardOriginalFailure = NativeFailure<NativeClipboardOriginalError>;
using NativeDispatchFailure = NativeFailure<NativeDispatchError>;

}  // namespace vantorel::storage
