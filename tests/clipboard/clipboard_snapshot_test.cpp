// Snapshots of an in-memory clipboard: content types and capabilities, text limits, Markdown,
// sensitive text, image and PDF thumbnails, copied files with their thumbnails and ids.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "clipboard/clipboard_text.h"
#include "clipboard_rig.h"

namespace vantorel::clipboard::testing {
namespace {

using platform::PasteboardContent;

TEST(ClipboardText, CutsAtWholeCharactersWithinTheLimit) {
    EXPECT_EQ(truncateUTF8("hello", 5), "hello");
    EXPECT_EQ(truncateUTF8("hello", 3), "hel");
    // "é" is two bytes: a limit inside it drops it whole.
    EXPECT_EQ(truncateUTF8("ab\xC3\xA9z", 3), "ab");
    EXPECT_EQ(truncateUTF8("ab\xC3\xA9z", 4), "ab\xC3\xA9");
    // A letter with a combining accent is one character of three bytes.
    EXPECT_EQ(truncateUTF8("e\xCC\x81x", 2), "");
    EXPECT_EQ(characterCount("e\xCC\x81x"), 2);
    EXPECT_EQ(characterPrefix("e\xCC\x81xyz", 2), "e\xCC\x81x");
    EXPECT_EQ(characterPrefix("ab", 200), "ab");
}

TEST(ClipboardText, MarkdownNeedsTwoPatternsAndMoreThanTwentyCharacters) {
    struct Case {
        const char* text;
        bool markdown;
    };
    const Case cases[] = {
        {"# Title\nSome **bold** words here", true},
        {"# Title and nothing else in here", false},
        {"a **bold** move, and __more__ after", true},
        {"- [ ] task one\n- [x] task two done", true},
        {"# a **b**", false},                  // 9 characters
        {"# twenty chars **ok", false},        // exactly 20
        {"# twenty-one chars **", true},       // 21
        {"| a | b |\n|---|---|\nplain table", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isMarkdown(c.text), c.markdown) << c.text;
    // Only the first 2000 characters are looked at.
    std::string late(2000, 'x');
    late += "# heading **bold**";
    EXPECT_FALSE(isMarkdown(late));
}

TEST(ClipboardSnapshot, EmptyClipboardIsEditableTextWithNothingElse) {
    ClipboardRig rig;
    const auto s = rig.service->getClipboard(true);
    EXPECT_EQ(s.contentType, "text");
    EXPECT_TRUE(s.capabilities.editable);
    EXPECT_TRUE(s.capabilities.aiTransformable);
    EXPECT_FALSE(s.capabilities.transferable);
    EXPECT_FALSE(s.text);
    EXPECT_FALSE(s.textPreview);
    EXPECT_FALSE(s.characterCount);
    EXPECT_EQ(s.sizeBytes, 0);
    EXPECT_FALSE(s.isTruncated);
    EXPECT_FALSE(s.isSensitive);
    EXPECT_TRUE(s.availableFormats.empty());
    EXPECT_FALSE(s.fileEntries);
    EXPECT_TRUE(s.copiedAt);
}

TEST(ClipboardSnapshot, LongTextIsCutButMeasuredWhole) {
    ClipboardRig rig;
    rig.pasteboard->setText(std::string(600'000, 'a'));
    auto s = rig.service->getClipboard(true);
    ASSERT_TRUE(s.text);
    EXPECT_EQ(s.text->size(), 500'000u);
    EXPECT_TRUE(s.isTruncated);
    EXPECT_EQ(s.originalByteCount, 600'000);
    EXPECT_EQ(s.sizeBytes, 600'000);
    EXPECT_EQ(s.characterCount, 600'000);
    EXPECT_EQ(s.textPreview->size(), 200u);

    s = rig.service->getClipboard(false);
    EXPECT_FALSE(s.text);
    EXPECT_TRUE(s.isTruncated);
    EXPECT_EQ(s.originalByteCount, 600'000);

    // A two-byte character straddling byte 500,000 is dropped whole.
    rig.pasteboard->setText(std::string(499'999, 'a') + "\xC3\xA9" + "tail");
    s = rig.service->getClipboard(true);
    EXPECT_EQ(s.text->size(), 499'999u);
    EXPECT_EQ(s.originalByteCount, 500'005);
}

TEST(ClipboardSnapshot, ContentTypesFollowTheOfferedFormats) {
    ClipboardRig rig;
    rig.pasteboard->setText("# Notes\nwith **bold** text in them");
    auto s = rig.service->getClipboard(false);
    EXPECT_EQ(s.contentType, "richDocument");
    EXPECT_EQ(s.textPreview, "# Notes\nwith **bold** text in them");
    EXPECT_FALSE(s.htmlText);  // no HTML or RTF offered

    rig.pasteboard->setText("# Notes without a second pattern");
    EXPECT_EQ(rig.service->getClipboard(false).contentType, "text");

    rig.pasteboard->set(PasteboardContent{{{"text/html", "<b>hi</b>"}, {"text/plain;charset=utf-8", "hi"}}});
    s = rig.service->getClipboard(false);
    EXPECT_EQ(s.contentType, "richDocument");
    EXPECT_EQ(s.htmlText, "<b>hi</b>");  // also without text asked for
    EXPECT_FALSE(s.text);
    EXPECT_EQ(s.availableFormats, (std::vector<std::string>{"text/html", "text/plain;charset=utf-8"}));

    const auto png = pngBytes(1024, 512);
    rig.pasteboard->set(PasteboardContent{{{"image/png", png}}});
    s = rig.service->getClipboard(true);
    EXPECT_EQ(s.contentType, "image");
    EXPECT_FALSE(s.capabilities.editable);
    EXPECT_TRUE(s.capabilities.transferable);
    EXPECT_EQ(s.sizeBytes, static_cast<std::int64_t>(png.size()));
    ASSERT_TRUE(s.thumbnailDataUrl);
    EXPECT_TRUE(s.thumbnailDataUrl->starts_with("data:image/png;base64,"));
    EXPECT_EQ(imageOf(*s.thumbnailDataUrl).size(), QSize(256, 128));

    rig.pasteboard->set(PasteboardContent{{{"image/png", pngBytes(100, 50)}}});
    EXPECT_EQ(imageOf(*rig.service->getClipboard(true).thumbnailDataUrl).size(), QSize(100, 50));  // never enlarged

    rig.pasteboard->set(PasteboardContent{{{"application/pdf", vantorel::testing::readText(fixture("report.pdf"))}}});
    s = rig.service->getClipboard(true);
    EXPECT_EQ(s.contentType, "pdf");
    EXPECT_EQ(imageOf(*s.thumbnailDataUrl).size(), QSize(185, 240));  // 612 × 792 points at 240 high
    EXPECT_EQ(s.sizeBytes, static_cast<std::int64_t>(vantorel::testing::readText(fixture("report.pdf")).size()));
}

TEST(ClipboardSnapshot, SensitiveTextCarriesNoTextPreviewOrHtml) {
    ClipboardRig rig;
    rig.pasteboard->set(PasteboardContent{{{"text/plain;charset=utf-8", "password: hunter2hunter2"},
                                           {"text/html", "<p>password: hunter2hunter2</p>"}}});
    const auto s = rig.service->getClipboard(true);
    EXPECT_TRUE(s.isSensitive);
    EXPECT_EQ(s.contentType, "richDocument");
    EXPECT_FALSE(s.text);
    EXPECT_FALSE(s.textPreview);
    EXPECT_FALSE(s.htmlText);
    EXPECT_EQ(s.characterCount, 24);
    EXPECT_EQ(s.sizeBytes, 24);

    rig.pasteboard->setText("password");  // eight characters: under the floor
    EXPECT_FALSE(rig.service->getClipboard(true).isSensitive);
}

TEST(ClipboardSnapshot, SourceApplicationIsTheFrontmostOne) {
    ClipboardRig rig;
    rig.pasteboard->setText("hello");
    EXPECT_FALSE(rig.service->getClipboard(false).sourceApp);
    rig.frontmost = platform::RunningApplication{.pid = 42, .localizedName = "Text Editor", .bundleIdentifier = "org.example.Editor.desktop", .bundleURL = {}};
    const auto s = rig.service->getClipboard(false);
    EXPECT_EQ(s.sourceApp, "Text Editor");
    EXPECT_EQ(s.sourceAppBundleId, "org.example.Editor.desktop");
}

TEST(ClipboardSnapshot, ChangeDuringTheReadsShowsAsANewerCount) {
    ClipboardRig rig;
    rig.pasteboard->setText("first");
    const auto before = rig.pasteboard->changeCount();
    bool changed = false;
    rig.pasteboard->beforeRead = [&] {
        if (!changed && rig.pasteboard->dataReads > 0) {
            changed = true;
            rig.pasteboard->beforeRead = nullptr;
            rig.pasteboard->setText("second");
        }
    };
    EXPECT_GT(rig.service->getClipboard(true).changeCount, before);
}

class RecordingRegistry final : public ClipboardFileRegistry {
public:
    std::string getOrRegisterFileId(const fs::path& url) override {
        auto& id = ids[url];
        if (id.empty()) id = "file-" + std::to_string(ids.size());
        return id;
    }
    std::optional<fs::path> resolveFile(const std::string& fileId) override {
        for (const auto& [path, id] : ids) {
            if (id == fileId) return path;
        }
        return std::nullopt;
    }
    std::map<fs::path, std::string> ids;
};

TEST(ClipboardSnapshot, OneCopiedPdfIsAPdfWithItsPageAndItsEntry) {
    ClipboardRig rig([](const fs::path&, std::string_view, std::chrono::milliseconds) {
        return std::optional<std::string>("data:image/jpeg;base64,AAAA");
    });
    const auto pdf = rig.file("REPORT.PDF", vantorel::testing::readText(fixture("report.pdf")));
    rig.pasteboard->setFiles({pdf});
    auto s = rig.service->getClipboard(true);
    EXPECT_EQ(s.contentType, "pdf");
    ASSERT_TRUE(s.thumbnailDataUrl);
    EXPECT_LE(imageOf(*s.thumbnailDataUrl).height(), 240);
    ASSERT_TRUE(s.fileEntries);
    ASSERT_EQ(s.fileEntries->size(), 1u);
    const auto& entry = s.fileEntries->front();
    EXPECT_EQ(entry.name, "REPORT.PDF");
    EXPECT_EQ(entry.extension, "pdf");
    EXPECT_EQ(entry.mimeType, "application/pdf");
    EXPECT_EQ(entry.path, pdf.string());
    EXPECT_EQ(entry.sizeBytes, static_cast<std::int64_t>(fs::file_size(pdf)));
    EXPECT_TRUE(entry.modifiedAt);
    EXPECT_EQ(entry.thumbnailDataUrl, "data:image/jpeg;base64,AAAA");
    EXPECT_FALSE(entry.fileId);  // no registry
    EXPECT_FALSE(s.textPreview);  // previews are for text only, though the paths come as text too
    EXPECT_EQ(s.sizeBytes, static_cast<std::int64_t>(pdf.string().size()));

    const auto second = rig.file("other.pdf", vantorel::testing::readText(fixture("report.pdf")));
    auto registry = std::make_shared<RecordingRegistry>();
    rig.service->setFileRegistry(registry);
    rig.pasteboard->setFiles({pdf, second});
    s = rig.service->getClipboard(true);
    EXPECT_EQ(s.contentType, "files");
    EXPECT_FALSE(s.thumbnailDataUrl);
    ASSERT_EQ(s.fileEntries->size(), 2u);
    EXPECT_EQ(s.fileEntries->at(0).fileId, "file-1");
    EXPECT_EQ(s.fileEntries->at(1).fileId, "file-2");
    EXPECT_EQ(rig.service->getClipboard(true).fileEntries->at(0).fileId, "file-1");  // kept
}

TEST(ClipboardSnapshot, OnlyTheFirstTenFilesWithKnownKindsGetThumbnails) {
    std::atomic<int> calls{0};
    ClipboardRig rig([&](const fs::path& file, std::string_view, std::chrono::milliseconds) {
        ++calls;
        return std::optional<std::string>("data:image/jpeg;base64," + file.filename().string());
    });
    std::vector<fs::path> files{rig.file("notes")};
    for (int i = 0; i < 12; ++i) files.push_back(rig.file("image" + std::to_string(i) + ".PNG"));
    files.push_back(rig.file("archive.zip"));
    rig.pasteboard->setFiles(files);
    const auto s = rig.service->getClipboard(false);
    ASSERT_EQ(s.fileEntries->size(), 14u);
    EXPECT_EQ(calls.load(), 10);
    EXPECT_EQ(s.fileEntries->at(0).extension, "");
    EXPECT_EQ(s.fileEntries->at(0).mimeType, "application/octet-stream");
    EXPECT_FALSE(s.fileEntries->at(0).thumbnailDataUrl);
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(s.fileEntries->at(size_t(i)).thumbnailDataUrl) << i;
    EXPECT_FALSE(s.fileEntries->at(11).thumbnailDataUrl);
    EXPECT_FALSE(s.fileEntries->at(12).thumbnailDataUrl);
    EXPECT_EQ(s.fileEntries->at(13).mimeType, "application/zip");
    EXPECT_EQ(s.fileEntries->at(1).mimeType, "image/png");
}

TEST(ClipboardSnapshot, MissingFilesAreListedWithoutSizeOrTime) {
    ClipboardRig rig([](const fs::path&, std::string_view, std::chrono::milliseconds) { return std::nullopt; });
    rig.pasteboard->setFiles({rig.dir.path() / "gone.txt"});
    const auto s = rig.service->getClipboard(false);
    ASSERT_EQ(s.fileEntries->size(), 1u);
    EXPECT_EQ(s.fileEntries->front().sizeBytes, 0);
    EXPECT_FALSE(s.fileEntries->front().modifiedAt);
    EXPECT_EQ(s.fileEntries->front().mimeType, "text/plain");
}

TEST(ClipboardSnapshot, ALateThumbnailIsLeftOut) {
    // The generator answers only after the snapshot has stopped waiting for it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    ClipboardRig rig(
        [gate](const fs::path&, std::string_view, std::chrono::milliseconds) {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
            return std::optional<std::string>("data:image/jpeg;base64,late");
        },
        std::chrono::milliseconds(20), std::chrono::milliseconds(40));
    rig.pasteboard->setFiles({rig.file("slow.mp4")});
    const auto s = rig.service->getClipboard(false);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_EQ(s.fileEntries->size(), 1u);
    EXPECT_FALSE(s.fileEntries->front().thumbnailDataUrl);
}

TEST(ClipboardSnapshot, WebLinksInAUriListAreNotFiles) {
    ClipboardRig rig;
    rig.pasteboard->set(PasteboardContent{{{"text/uri-list", "https://example.com/page\r\n"},
                                           {"text/plain;charset=utf-8", "https://example.com/page"}}});
    const auto s = rig.service->getClipboard(true);
    EXPECT_EQ(s.contentType, "text");
    EXPECT_FALSE(s.fileEntries);
    EXPECT_EQ(s.text, "https://example.com/page");
}

}  // namespace
}  // namespace vantorel::clipboard::testing
