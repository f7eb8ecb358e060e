#include "protocol/show_app.h"

namespace vantorel::protocol {

std::string_view description(ShowAppError error) {
    switch (error) {
        case ShowAppError::missingApp:
            return "The selected application is unavailable.";
        case ShowAppError::missingWindow:
            return "The selected window is no longer available. Refresh the list and choose it again.";
        case ShowAppError::notVisible:
            return "Vantorel could not bring the selected window to the front. Refresh the app list and try Show "
                   "again.";
        case ShowAppError::windowNotCapturable:
            return "Vantorel could not find a window to capture. Restore the window on your Mac or select it from "
                   "the app list.";
        case ShowAppError::displayChanged:
            return "The selected window or display changed during capture. Try Show again.";
        case ShowAppError::captureFailed:
            return "Screenshot capture failed after two attempts.";
        case ShowAppError::streamChanged:
            return "The live stream changed. Select the app again from Remote.";
    }
    return {};
}

std::string_view toString(ShowAppError error) {
    switch (error) {
        case ShowAppError::missingApp:
            return "missingApp";
        case ShowAppError::missingWindow:
            return "missingWindow";
        case ShowAppError::notVisible:
            return "notVisible";
        case ShowAppError::windowNotCapturable:
            return "windowNotCapturable";
        case ShowAppError::displayChanged:
            return "displayChanged";
        case ShowAppError::captureFailed:
            return "captureFailed";
        case ShowAppError::streamChanged:
            return "streamChanged";
    }
    return {};
}

}  // namespace vantorel::protocol
