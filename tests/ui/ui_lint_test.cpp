// Every text of the interface is drawn by the one plain-text component: no other QML file may
// declare a text item, a text-bearing control or a tooltip text, or choose a text format. Every
// window a view opens (menus, sheets) is placed inside the screen by the shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> offences(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    const std::string name = file.filename().string();
    // Items and controls that draw text of their own (rich text by default, or AutoText).
    const std::vector<std::string> forbidden = {"Text {",     "Label {",      "TextEdit {", "TextArea {",
                                                "TextField {", "TextInput {", "Button {",   "MenuItem {",
                                                "CheckBox {",  "RadioButton {", "Switch {", "ToolButton {",
                                                "ItemDelegate {", "Dialog {",  "Menu {",     "ComboBox {",
                                                "ToolTip.text", "ToolTip.show", "textFormat", "linkActivated",
                                                "StyledText", "RichText", "Qt.openUrlExternally"};
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const auto comment = line.find("//");
        const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
        for (const auto& word : forbidden) {
            if (code.find(word) == std::string::npos) continue;
            // The plain-text component itself, and the tooltip built on it.
            if (name == "VTText.qml" && (word == "Text {" || word == "textFormat")) continue;
            if (name == "VTToolTip.qml" && word == "ToolTip {") continue;
            // The one editable field: a TextInput is plain text by nature.
            if (name == "VTTextInput.qml" && word == "TextInput {") continue;
            // A word inside a longer name ("VTText {", "MenuEntry {") is not the forbidden type.
            const auto at = code.find(word);
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
            out.push_back(name + ":" + std::to_string(number) + ": " + word);
        }
    }
    return out;
}

TEST(UiLint, OnlyThePlainTextComponentDrawsText) {
    const std::filesystem::path folder = std::filesystem::path(std::getenv("VT_SOURCE_DIR")) / "src/ui/qml";
    std::vector<std::string> all;
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".qml") continue;
        ++files;
        for (auto& offence : offences(entry.path())) all.push_back(std::move(offence));
    }
    EXPECT_GT(files, 10);
    EXPECT_TRUE(all.empty()) << ::testing::PrintToString(all);
    std::ifstream text(folder / "VTText.qml");
    std::stringstream content;
    content << text.rdbuf();
    EXPECT_NE(content.str().find("textFormat: Text.PlainText"), std::string::npos);
}

TEST(UiLint, EveryWindowOfTheViewsIsPlacedInsideTheScreen) {
    const std::filesystem::path folder = std::filesystem::path(std::getenv("VT_SOURCE_DIR")) / "src/ui/qml";
    std::vector<std::string> unplaced;
    int windows = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".qml") continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        const std::string code = content.str();
        bool declares = false;
        for (auto at = code.find("Window {"); at != std::string::npos; at = code.find("Window {", at + 1)) {
            // "SheetWindow {" is the placed sheet itself.
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
            declares = true;
        }
        if (!declares) continue;
        ++windows;
        if (code.find("shell.placeMenu(") == std::string::npos && code.find("shell.placeMenuAtField(") == std::string::npos &&
            code.find("shell.placeSheet(") == std::string::npos)
            unplaced.push_back(entry.path().filename().string());
    }
    EXPECT_GE(windows, 3);
    EXPECT_TRUE(unplaced.empty()) << ::testing::PrintToString(unplaced);
}

}  // namespace
