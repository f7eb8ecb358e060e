#include "storage/native_errors.h"

namespace vantorel::storage {

std::string_view toString(NativeClipboardError error) {
    switch (error) {
        case NativeClipboardError::changed: return "NativeClipboardError.changed";
        case NativeClipboardError::unavailable: return "NativeClipboardError.unavailable";
        case NativeClipboardError::sensitive: return "NativeClipboardError.sensitive";
        case NativeClipboardError::unsupported: return "NativeClipboardError.unsupported";
        case NativeClipboardError::writeFailed: return "NativeClipboardError.writeFailed";
    }
    return "NativeClipboardError";
}

std::string_view toString(NativeClipboardOriginalError error) {
    switch (error) {
        case NativeClipboardOriginalError::changed: return "NativeClipboardOriginalError.changed";
        case NativeClipboardOriginalError::unsupported: return "NativeClipboardOriginalError.unsupported";
        case NativeClipboardOriginalError::limit: return "NativeClipboardOriginalError.limit";
        case NativeClipboardOriginalError::corrupt: return "NativeClipboardOriginalError.corrupt";
    }
    return "NativeClipboardOriginalError";
}

std::string_view toString(NativeDispatchError error) {
    switch (error) {
        case NativeDispatchError::invalidCommand: return "NativeDispatchError.invalidCommand";
        case NativeDispatchError::invalidArguments: return "NativeDispatchError.invalidArguments";
        case NativeDispatchError::unsupported: return "NativeDispatchError.unsupported";
        case NativeDispatchError::enforcementNotReady: return "NativeDispatchError.enforcementNotReady";
        case NativeDispatchError::effectFailed: return "NativeDispatchError.effectFailed";
    }
    return "NativeDispatchError";
}

}  // namespace vantorel::storage
