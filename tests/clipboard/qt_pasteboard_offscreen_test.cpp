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

}  // namespace
}  // namespace vantorel::platform
