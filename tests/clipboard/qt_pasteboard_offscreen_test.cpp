// Without an X display (here: no GUI application at all) the clipboard reads empty and refuses writes.
#include <gtest/gtest.h>

#include "platform/linux/qt_pasteboard.h"

namespace vantorel::platform {
namespace {

TEST(QtPasteboardWithoutDisplay, ReadsEmptyAndRefusesWrites) {
    QtPasteboard pasteboard;
    EXPECT_FALSE(pasteboard.available());
    EXPECT_TRUE(pasteboard.types().empty());
    EXPECT_FALSE(pasteboard.text());
    EXPECT_FALSE(pasteboard.data("text/plain"));
    EXPECT_TRUE(pasteboard.fileURLs().empty());
    EXPECT_FALSE(pasteboard.write(PasteboardContent{{{"text/plain;charset=utf-8", "x"}}}));
    EXPECT_FALSE(pasteboard.clear());
    EXPECT_EQ(pasteboard.changeCount(), 0);
}

TEST(PasteboardUriList, LocalFilesRoundTripAndOthersAreSkipped) {
    const std::vector<std::filesystem::path> files{"/tmp/a b.txt", "/home/u/ü%.pdf"};
    const auto list = fileURIList(files);
    EXPECT_EQ(list, "file:///tmp/a%20b.txt\r\nfile:///home/u/%C3%BC%25.pdf\r\n");
    EXPECT_EQ(localFilesOf(list), files);
    EXPECT_EQ(localFilesOf("# comment\nhttps://example.com/x\nfile://otherhost/etc/passwd\nfile://localhost/tmp/x\n"),
              std::vector<std::filesystem::path>{"/tmp/x"});
}

TEST(PasteboardUriList, EscapesDecodeToBytesAndANulRefusesTheEntry) {
    using namespace std::string_literals;
    EXPECT_EQ(localFilesOf("file:///home/u/secret.key%00.pdf\r\nfile:///home/u/%00\r\nfile:///home/u/ok.pdf\r\n"),
              std::vector<std::filesystem::path>{"/home/u/ok.pdf"});
    // A Latin-1 name is its own bytes, not the UTF-8 of the characters they stand for in Latin-1.
    const auto latin1 = localFilesOf("file:///home/u/caf%E9.txt\r\nfile:///home/u/%C3%A9t%C3%A9.txt\r\n");
    ASSERT_EQ(latin1.size(), 2u);
    EXPECT_EQ(latin1[0].native(), "/home/u/caf\xE9.txt"s);
    EXPECT_EQ(latin1[1].native(), "/home/u/\xC3\xA9t\xC3\xA9.txt"s);
}

}  // namespace
}  // namespace vantorel::platform
