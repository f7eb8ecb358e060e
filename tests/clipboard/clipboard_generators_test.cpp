// The real generators behind snapshots: Qt's image readers, poppler, ffmpegthumbnailer and unrtf on
// the fixture files, and files that must not be read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "clipboard/clipboard_text.h"
#include "clipboard/clipboard_thumbnails.h"
#include "clipboard/native_clipboard_original.h"
#include "core/log.h"
#include "clipboard_rig.h"

namespace vantorel::clipboard::testing {
namespace {

using namespace std::chrono_literals;

// What the generators may take here: they run beside other tests on a busy machine, and these tests
// are about what they make (the snapshot's own time limits have tests of their own).
constexpr auto kGeneratorTime = 15000ms;

TEST(ClipboardGenerators, FileThumbnailsOfImagesPdfAndVideo) {
    for (const auto& [name, extension] : {std::pair{"photo.png", "png"}, {"report.pdf", "pdf"}, {"clip.mp4", "mp4"}}) {
        const auto url = thumbnails::fileThumbnail(fixture(name), extension, kGeneratorTime);
        ASSERT_TRUE(url) << name;
        EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,")) << name;
        const auto image = imageOf(*url);
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_LE(image.width(), 256) << name;
        EXPECT_LE(image.height(), 256) << name;
        EXPECT_EQ(std::max(image.width(), image.height()), 256) << name;
    }
    EXPECT_EQ(imageOf(*thumbnails::fileThumbnail(fixture("photo.png"), "png", kGeneratorTime)).size(), QSize(256, 128));
    // Kinds without a generator, and a PDF that is not one.
    EXPECT_FALSE(thumbnails::fileThumbnail(fixture("report.pdf"), "docx", 2000ms));
    vantorel::testing::TempDir dir;
    vantorel::testing::writeText(dir.path() / "fake.pdf", "not a pdf");
    EXPECT_FALSE(thumbnails::fileThumbnail(dir.path() / "fake.pdf", "pdf", 2000ms));
    vantorel::testing::writeText(dir.path() / "fake.mp4", "not a video");
    EXPECT_FALSE(thumbnails::fileThumbnail(dir.path() / "fake.mp4", "mp4", 2000ms));
}

TEST(ClipboardGenerators, OnlyRegularFilesAreOpenedAndLinksAreNotFollowed) {
    vantorel::testing::TempDir dir;
    const auto fifo = dir.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(thumbnails::readRegularFile(fifo));  // no hang: opened without blocking, then refused
    EXPECT_FALSE(thumbnails::fileThumbnail(fifo, "png", 2000ms));
    const auto link = dir.path() / "link.png";
    fs::create_symlink(fixture("photo.png"), link);
    EXPECT_FALSE(thumbnails::readRegularFile(link));
    EXPECT_FALSE(thumbnails::fileThumbnail(link, "png", 2000ms));
    EXPECT_FALSE(thumbnails::readRegularFile(dir.path()));
    EXPECT_TRUE(thumbnails::readRegularFile(fixture("photo.png")));
}

TEST(ClipboardGenerators, PdfPagesAtMost240HighNeverEnlarged) {
    const auto page = thumbnails::pdfThumbnail(vantorel::testing::readText(fixture("report.pdf")), 240.0);
    ASSERT_TRUE(page);
    EXPECT_EQ(imageOf(*page).size(), QSize(185, 240));
    const auto big = thumbnails::pdfThumbnail(vantorel::testing::readText(fixture("report.pdf")), 2000.0);
    EXPECT_EQ(imageOf(*big).size(), QSize(612, 792));
    // A page whose media box has no height.
    std::string flat = vantorel::testing::readText(fixture("report.pdf"));
    flat.replace(flat.find("[0 0 612 792]"), 13, "[0 0 612 000]");
    EXPECT_FALSE(thumbnails::pdfThumbnail(flat, 240.0));
    EXPECT_FALSE(thumbnails::pdfThumbnail("%PDF-1.4 nothing", 240.0));
}

TEST(ClipboardGenerators, RtfBecomesHtml) {
    const auto html = thumbnails::rtfToHtml("{\\rtf1\\ansi Hello {\\b world}}");
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<b>world</b>"), std::string::npos);
    EXPECT_FALSE(thumbnails::rtfToHtml(""));

    // A snapshot of RTF only carries the HTML, also without text.
    ClipboardRig rig;
    rig.pasteboard->set(platform::PasteboardContent{{{"text/rtf", "{\\rtf1\\ansi Hello {\\i there}}"}}});
    const auto snapshot = rig.service->getClipboard(false);
    EXPECT_EQ(snapshot.contentType, "richDocument");
    ASSERT_TRUE(snapshot.htmlText);
    EXPECT_NE(snapshot.htmlText->find("<i>there</i>"), std::string::npos);
}

TEST(ClipboardGenerators, CredentialsSpeltWithRtfEscapesAreNeitherRecordedNorLoggedNorSent) {
    ClipboardRig rig;
    rig.service->startWatching();
    core::LogCapture logs;
    for (const auto* rtf : {R"({\rtf1\ansi p\'61ssword: hunter2hunter2})",
                            R"({\rtf1\ansi se{\b cr}et: hunter2hunter2})",
                            R"({\rtf1\ansi api\'5fkey = hunter2hunter2})"}) {
        SCOPED_TRACE(rtf);
        NativeClipboardOriginal original;
        original.items = {{{"public.rtf", rtf}}};
        EXPECT_FALSE(containsRecognizedCredentials(original)) << "the raw bytes read clean";
        EXPECT_TRUE(richTextIsSensitive(original));
        for (const auto* type : {"text/rtf", "application/rtf"}) {
            rig.pasteboard->set(platform::PasteboardContent{{{type, rtf}}});
            const auto snapshot = rig.service->getClipboard(true);
            EXPECT_TRUE(snapshot.isSensitive);
            EXPECT_FALSE(snapshot.htmlText);
            rig.settle();
        }
    }
    EXPECT_TRUE(rig.rows().empty());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("New history item"), std::string::npos) << line;
    }
    // Clean RTF is still recorded; RTF unrtf cannot read cannot be cleared and is not.
    NativeClipboardOriginal clean;
    clean.items = {{{"public.rtf", R"({\rtf1\ansi Hello {\i there}})"}}};
    EXPECT_FALSE(richTextIsSensitive(clean));
    rig.pasteboard->set(platform::PasteboardContent{{{"text/rtf", R"({\rtf1\ansi Hello {\i there}})"}}});
    rig.settle();
    EXPECT_EQ(rig.rows().size(), 1u);
    clean.items = {{{"public.rtf", ""}}};
    EXPECT_TRUE(richTextIsSensitive(clean));
}

// "\uN" escapes read as their characters (unrtf drops the rest of the word after one), and a
// conversion that still loses a word a reader sees is no reading: such RTF is not kept.
TEST(ClipboardGenerators, RtfUnicodeEscapesAreReadAndAConversionThatLosesAWordIsNotKept) {
    ClipboardRig rig;
    rig.service->startWatching();
    core::LogCapture logs;
    const struct {
        const char* rtf;
        int marker;
    } sensitive[] = {
        {R"({\rtf1\ansi p\u97?ssword: hunter2hunter2})", 1},
        {R"({\rtf1\ansi\uc0 p\u97 ssword: hunter2hunter2})", 1},
        {R"({\rtf1\ansi\uc2 s\u101\'3f\'3fcret hunter2hunter2})", 5},
        {R"({\rtf1\ansi api\u45-key hunter2hunter2})", 4},
    };
    for (const auto& c : sensitive) {
        SCOPED_TRACE(c.rtf);
        NativeClipboardOriginal original;
        original.items = {{{"public.rtf", c.rtf}}};
        EXPECT_EQ(richTextFinding(original), SensitiveFinding{static_cast<std::size_t>(c.marker)});
        logs.clear();
        rig.pasteboard->set(platform::PasteboardContent{{{"text/rtf", c.rtf}}});
        const auto snapshot = rig.service->getClipboard(true);
        EXPECT_TRUE(snapshot.isSensitive);
        EXPECT_FALSE(snapshot.htmlText);
        rig.settle();
        EXPECT_TRUE(rig.rows().empty());
        EXPECT_EQ(logs.count("[ClipboardService] Sensitive content not kept — type: richDocument, marker: " +
                             std::to_string(c.marker)),
                  1u);
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }

    // Escapes as a word processor writes them ("\uc0" and a blank) convert whole and are kept.
    const char* accents = R"({\rtf1\ansi\uc0 caf\u233 s and cr\u232 me br\u251 l\u233 e})";
    rig.pasteboard->set(platform::PasteboardContent{{{"text/rtf", accents}}});
    const auto snapshot = rig.service->getClipboard(true);
    EXPECT_FALSE(snapshot.isSensitive);
    ASSERT_TRUE(snapshot.htmlText);
    EXPECT_NE(snapshot.htmlText->find("caf&eacute;s and cr&egrave;me br&ucirc;l&eacute;e"), std::string::npos)
        << *snapshot.htmlText;
    rig.settle();
    EXPECT_EQ(rig.rows().size(), 1u);

    // unrtf leaves a page header out, and with it the start of the word it runs into.
    const char* header = R"({\rtf1\ansi {\header Quarterly}Plan for monday})";
    NativeClipboardOriginal original;
    original.items = {{{"public.rtf", header}}};
    EXPECT_EQ(readableRtfText(header), "QuarterlyPlan for monday");
    EXPECT_FALSE(thumbnails::rtfToHtml(header));
    EXPECT_EQ(richTextFinding(original), SensitiveFinding{});
    logs.clear();
    rig.pasteboard->set(platform::PasteboardContent{{{"text/rtf", header}}});
    EXPECT_FALSE(rig.service->getClipboard(true).htmlText);
    rig.settle();
    EXPECT_EQ(rig.rows().size(), 1u);
    EXPECT_EQ(logs.count("[ClipboardService] Sensitive content not kept — type: richDocument, rich text unreadable"), 1u);
}

TEST(ClipboardGenerators, ACopiedVideoGetsItsFrameInTheSnapshot) {
    ClipboardRig rig({}, kGeneratorTime, kGeneratorTime);
    vantorel::testing::TempDir dir;
    const auto clip = dir.path() / "Holiday.MP4";
    fs::copy_file(fixture("clip.mp4"), clip);
    rig.pasteboard->setFiles({clip, fixture("photo.png")});
    const auto snapshot = rig.service->getClipboard(false);
    ASSERT_EQ(snapshot.fileEntries->size(), 2u);
    EXPECT_EQ(snapshot.fileEntries->at(0).mimeType, "video/mp4");
    EXPECT_TRUE(snapshot.fileEntries->at(0).thumbnailDataUrl);
    EXPECT_TRUE(snapshot.fileEntries->at(1).thumbnailDataUrl);
}

}  // namespace
}  // namespace vantorel::clipboard::testing
