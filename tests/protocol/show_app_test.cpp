// The shown window's identity and the texts of the show errors that replies carry.

#include <gtest/gtest.h>

#include "protocol/show_app.h"

namespace vantorel::protocol {
namespace {

TEST(ShowAppWindowRecord, EqualOnlyWhenAllFiveFieldsAre) {
    const ShowAppWindow shown{42, 1000, 7, {10, 20, 300, 200}, false};
    ShowAppWindow same = shown;
    EXPECT_EQ(same, shown);
    for (int field = 0; field < 5; ++field) {
        ShowAppWindow other = shown;
        switch (field) {
            case 0: other.windowID = 43; break;
            case 1: other.pid = 1001; break;
            case 2: other.displayID = 8; break;
            case 3: other.bounds.width = 300.5; break;
            case 4: other.isHelper = true; break;
        }
        EXPECT_NE(other, shown) << "field " << field;
    }
}

TEST(ShowAppErrorTexts, EachCaseHasItsReplyText) {
    const std::pair<ShowAppError, std::string_view> table[] = {
        {ShowAppError::missingApp, "The selected application is unavailable."},
        {ShowAppError::missingWindow,
         "The selected window is no longer available. Refresh the list and choose it again."},
        {ShowAppError::notVisible,
         "Vantorel could not bring the selected window to the front. Refresh the app list and try Show again."},
        {ShowAppError::windowNotCapturable,
         "Vantorel could not find a window to capture. Restore the window on your Mac or select it from the app "
         "list."},
        {ShowAppError::displayChanged, "The selected window or display changed during capture. Try Show again."},
        {ShowAppError::captureFailed, "Screenshot capture failed after two attempts."},
        {ShowAppError::streamChanged, "The live stream changed. Select the app again from Remote."},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(description(error), text) << toString(error);
    EXPECT_EQ(toString(ShowAppError::windowNotCapturable), "windowNotCapturable");
}

}  // namespace
}  // namespace vantorel::protocol
