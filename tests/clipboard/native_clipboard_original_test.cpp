// The original payload's capture through a scripted reader, its credential test, and the restore
// mode and sensitive test of history records.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "clipboard/clipboard_text.h"
#include "clipboard/native_clipboard_history.h"
#include "clipboard/native_clipboard_original.h"
#include "support/linear_growth.h"

namespace vantorel::clipboard {
namespace {

using Item = std::vector<std::pair<std::string, std::string>>;

// A clipboard of items whose change count can be moved after a given number of its reads.
struct ScriptedClipboard {
    std::vector<Item> items;
    std::int64_t count = 7;
    int reads = 0;
    int moveAfterReads = -1;

    std::int64_t changeCount() {
        if (moveAfterReads >= 0 && reads >= moveAfterReads) return count + 1;
        return count;
    }
    NativeClipboardOriginalCapture::Reader reader() {
        return {
            [this] { return changeCount(); },
            [this] { return static_cast<std::int64_t>(items.size()); },
            [this](std::int64_t i) {
                std::vector<std::string> types;
                for (const auto& [type, data] : items.at(size_t(i))) types.push_back(type);
                return types;
            },
            [this](std::int64_t i, const std::string& type) -> std::optional<std::string> {
                ++reads;
                for (const auto& [t, data] : items.at(size_t(i))) {
                    if (t == type) return data;
                }
                return std::nullopt;
            },
        };
    }
};

NativeClipboardOriginalError captureError(ScriptedClipboard& clipboard) {
    try {
        NativeClipboardOriginalCapture::capture(clipboard.count, clipboard.reader());
    } catch (const NativeClipboardOriginalFailure& failure) {
        return failure.error();
    }
    ADD_FAILURE() << "captured";
    return NativeClipboardOriginalError::corrupt;
}

TEST(NativeClipboardOriginalCapture, KeepsTheKnownTypesOfEveryItemInOrder) {
    ScriptedClipboard clipboard;
    clipboard.items = {{{"public.png", "PNG"}, {"com.example.private", "x"}, {"public.html", "<b>"}},
                       {{"public.utf8-plain-text", "text"}}};
    const auto original = NativeClipboardOriginalCapture::capture(7, clipboard.reader());
    ASSERT_EQ(original.items.size(), 2u);
    EXPECT_EQ(original.items[0], (std::map<std::string, std::string>{{"public.html", "<b>"}, {"public.png", "PNG"}}));
    // The canonical form lists "public.html" before "public.png".
    EXPECT_EQ(original.encoded(),
              R"({"items":[{"public.html":"PGI+","public.png":"UE5H"},{"public.utf8-plain-text":"dGV4dA=="}],"schemaVersion":1})");
}

TEST(NativeClipboardOriginalCapture, RefusesWhatCannotBeKept) {
    ScriptedClipboard clipboard;
    EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::unsupported);  // no item

    clipboard.items = {{{"public.file-url", "file:///a"}, {"public.utf8-plain-text", "/a"}}};
    EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::unsupported);

    clipboard.items = {{{"public.utf8-plain-text", "ok"}}, {{"com.example.private", "x"}}};
    EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::unsupported);

    clipboard.items.assign(101, Item{{"public.utf8-plain-text", "a"}});
    EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::unsupported);
    clipboard.items.resize(100);
    EXPECT_EQ(NativeClipboardOriginalCapture::capture(7, clipboard.reader()).items.size(), 100u);

    Item many;
    for (int i = 0; i < 101; ++i) many.emplace_back("type." + std::to_string(i), "x");
    clipboard.items = {many};
    EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::unsupported);
}

TEST(NativeClipboardOriginalCapture, FiveMillionBytesPassOneMoreIsTheLimit) {
    ScriptedClipboard clipboard;
    clipboard.items = {{{"public.utf8-plain-text", std::string(3'000'000, 'a')}},
                       {{"public.png", std::string(2'000'000, 'b')}}};
    EXPECT_NO_THROW(NativeClipboardOriginalCapture::capture(7, clipboard.reader()));
    clipboard.items[1][0].second.push_back('c');
    EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::limit);
}

TEST(NativeClipboardOriginalCapture, AnotherStateThanTheExpectedOneIsChanged) {
    ScriptedClipboard clipboard;
    clipboard.items = {{{"public.utf8-plain-text", "a"}}};
    clipboard.count = 8;
    try {
        NativeClipboardOriginalCapture::capture(7, clipboard.reader());
        ADD_FAILURE() << "captured";
    } catch (const NativeClipboardOriginalFailure& failure) {
        EXPECT_EQ(failure.error(), NativeClipboardOriginalError::changed);
    }
}

TEST(NativeClipboardOriginalCapture, AMoveAfterTheLastReadStillFails) {
    for (int after = 0; after <= 2; ++after) {
        ScriptedClipboard clipboard;
        clipboard.items = {{{"public.utf8-plain-text", "a"}, {"public.html", "b"}}};
        clipboard.moveAfterReads = after;
        EXPECT_EQ(captureError(clipboard), NativeClipboardOriginalError::changed) << after;
    }
}

TEST(NativeClipboardOriginalCredentials, KeyMaterialAnywhereWordsOnlyInText) {
    NativeClipboardOriginal original;
    using namespace std::string_literals;
    original.items = {{{"public.png", "\x89PNG\r\n\0-----BEGIN RSA PRIVATE KEY-----\n"s}}};
    EXPECT_TRUE(containsRecognizedCredentials(original));
    original.items = {{{"public.png", "\x89PNG my password is hunter2 in a picture"}}};
    EXPECT_FALSE(containsRecognizedCredentials(original));
    original.items = {{{"public.rtf", "{\\rtf1 my password is hunter2}"}}};
    EXPECT_TRUE(containsRecognizedCredentials(original));
    original.items = {{{"public.html", "<p>key: sk_live_0123456789abcdef</p>"}}};
    EXPECT_TRUE(containsRecognizedCredentials(original));
    original.items = {{{"public.tiff", "II*\0 whsec_0123456789abcd"s}}};
    EXPECT_TRUE(containsRecognizedCredentials(original));
    original.items = {{{"public.utf8-plain-text", "lunch at noon?"}}};
    EXPECT_FALSE(containsRecognizedCredentials(original));
}

TEST(NativeClipboardOriginalCredentials, HtmlIsReadAsItsText) {
    const struct {
        std::string html;
        std::string text;
    } cases[] = {
        {"<p>pass<b>word</b></p>", "password"},
        {"p&#97;ss&#X77;ord&#x3a;", "password:"},
        {"api&lowbar;key&equals;1", "api_key=1"},
        {"a&nbsp;b&NonBreakingSpace;c", "a b c"},
        {"<!-- secret -->x<br/>y", "xy"},
        {"&amp;lt; &lt;b&gt;", "&lt; <b>"},
        {"&copy; &#8212; &unknown; & &#; &#x110000;", "&copy; \u2014 &unknown; & &#; \uFFFD"},
        {"1 < 2 and 3", "1 < 2 and 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(readableHtmlText(c.html), c.text) << c.html;

    NativeClipboardOriginal original;
    original.items = {{{"public.html", "<p>p&#97;ssword: hunter2hunter2</p>"}}};
    EXPECT_TRUE(containsRecognizedCredentials(original));
    EXPECT_TRUE(richTextIsSensitive(original));
    original.items = {{{"public.html", "<p>Fish &amp; chips</p>"}}};
    EXPECT_FALSE(containsRecognizedCredentials(original));
    EXPECT_FALSE(richTextIsSensitive(original));
    storage::NativeClipboardHistoryRecord row;
    row.html_text = "<p>s&#101;cret: hunter2hunter2</p>";
    EXPECT_TRUE(NativeClipboardHistory::sensitive(row));
}

// Markup ends where HTML's tokenizer ends it, so a marker after it is read as a browser shows it.
TEST(NativeClipboardOriginalCredentials, HtmlMarkupEndsWhereTheTokenizerEndsIt) {
    const struct {
        std::string html;
        std::string text;
    } cases[] = {
        {"<!-->p&#97;ssword -->", "password -->"},     // an empty comment, closed at once
        {"<!--->p&#97;ssword -->", "password -->"},
        {"<!---->p&#97;ssword", "password"},
        {"<!-- x --!>p&#97;ssword -->", "password -->"},  // "--!>" ends a comment too
        {"<!-- a <!--> b", " b"},
        {"1 <2 p&#97;ssword >", "1 <2 password >"},   // '<' before a digit starts no tag
        {"a < b p&#97;ssword >", "a < b password >"},  // nor before a blank
        {"x<=y>", "x<=y>"},
        {"</>ok", "ok"},
        {"</3 bogus>ok", "ok"},
        {"<?xml version=1?>ok", "ok"},
        {"<!DOCTYPE html>ok", "ok"},
        // Markup that never ends is text, and references in it are still decoded.
        {"a<b c&#97;", "a<b ca"},
        {"x<!-- y", "x<!-- y"},
        {"<!-- pass<b>word</b>", "<!-- password"},
        {"a</", "a</"},
        {"a<", "a<"},
    };
    for (const auto& c : cases) EXPECT_EQ(readableHtmlText(c.html), c.text) << c.html;
}

TEST(NativeClipboardOriginalCredentials, RtfIsReadAsAReaderSeesIt) {
    const struct {
        std::string rtf;
        std::string text;
    } cases[] = {
        {R"({\rtf1\ansi p\u97?ssword: x})", "password: x"},
        {R"({\rtf1\ansi\uc0 p\u97 ssword})", "password"},
        {R"({\rtf1\ansi\uc2 p\u97\'3f\'3fssword})", "password"},
        {R"({\rtf1\ansi p\u97\'3fssword})", "password"},
        {R"({\rtf1\ansi p\u97{}ssword})", "password"},  // a brace ends the fallback
        {R"({\rtf1\ansi\uc1{\uc0 a\u98 c}d\u101?f})", "abcdef"},  // "\ucN" holds in its group
        {R"({\rtf1\ansi{\fonttbl\f0 Arial;}{\colortbl;\red0;}{\*\generator Writer;}caf\'e9 {\b bold}\par next})",
         "caf\xC3\xA9 bold\nnext"},
        {R"({\rtf1 x\u-10179?\u-8704?y})", "x\xF0\x9F\x98\x80y"},
        {R"({\rtf1 a\~b\_c\-d\\e\{f\}})", "a b-cd\\e{f}"},
        {R"({\rtf1 x\bin3 a}cy})", "xy"},
        {R"({\rtf1 line\line tab\tab end})", "line\ntab\tend"},
        {"{\\rtf1 one\\\ntwo}", "one\ntwo"},
        {R"({\rtf1 {\field{\*\fldinst HYPERLINK "x"}{\fldrslt shown}}{\xe index}})", "shown"},
    };
    for (const auto& c : cases) EXPECT_EQ(readableRtfText(c.rtf), c.text) << c.rtf;

    // unrtf takes the whole next word for a "\uN"'s fallback and drops "\_": it gets forms it reads.
    EXPECT_EQ(rtfForConversion(R"({\rtf1 p\u97?ssword})"), R"({\rtf1 p\u97\'3fssword})");
    EXPECT_EQ(rtfForConversion(R"({\rtf1\uc0 p\u97 ss\u-4064 word})"), R"({\rtf1\uc1 p\u97\'3fss\u-4064\'3fword})");
    EXPECT_EQ(rtfForConversion(R"({\rtf1\uc2 \u8364\'80\'80 {\b well\_known}})"),
              R"({\rtf1\uc1 \u8364\'3f {\b well\u8209\'3fknown}})");

    // A conversion that dropped or shortened a word lost what a reader sees.
    EXPECT_TRUE(keepsEveryWord("Hello, world", "<b>HELLO</b> world and more"));
    EXPECT_FALSE(keepsEveryWord("password: hunter2", "p&#97; hunter2"));
    EXPECT_FALSE(keepsEveryWord("QuarterlyPlan", "Plan"));
    EXPECT_TRUE(keepsEveryWord("caf\xC3\xA9 ok", "caf&eacute; ok"));
}

// Outside input never costs more than its size: 1 MB of each hostile form against 100 KB of it.
TEST(NativeClipboardOriginalCredentials, ReadingRichTextIsLinearInItsSize) {
    using vantorel::testing::growth;
    using vantorel::testing::repeated;
    const struct {
        const char* name;
        std::string unit;
        std::string (*read)(std::string_view);
    } cases[] = {
        {"'<' with no '>'", "<", &readableHtmlText},
        {"'<!--' with no end", "<!--", &readableHtmlText},
        {"tags with no end", "<a b=", &readableHtmlText},
        {"comments with dashes but no end", "<!-- -- --!", &readableHtmlText},
        {"references", "&#97;&lt&amp;", &readableHtmlText},
        {"nested groups", "{x", &readableRtfText},
        {"unicode escapes", "\\u97?\\uc0\\'61", &readableRtfText},
        {"unicode escapes rewritten", "{\\u97\\'80}\\_", &rtfForConversion},
    };
    for (const auto& c : cases) {
        const auto small = repeated(c.unit, 100'000);
        const auto large = repeated(c.unit, 1'000'000);
        std::size_t read = 0;
        const double ratio = growth([&](const std::string& text) { read += c.read(text).size(); }, small, large);
        EXPECT_LT(ratio, vantorel::testing::kLinearGrowth) << c.name;
        EXPECT_GT(read, 0u) << c.name;
    }
}

storage::NativeClipboardHistoryRecord record(std::optional<std::string> files, std::optional<std::string> digest,
                                             std::optional<std::string> text, std::string type = "text",
                                             std::optional<std::string> html = std::nullopt) {
    storage::NativeClipboardHistoryRecord r;
    r.id = 1;
    r.content_hash = std::string(64, 'a');
    r.content_type = std::move(type);
    r.file_entries_json = std::move(files);
    r.original_payload_digest = std::move(digest);
    r.text = std::move(text);
    r.html_text = std::move(html);
    return r;
}

TEST(NativeClipboardRestoreMode, FirstRuleThatApplies) {
    const std::string digest(64, 'd');
    EXPECT_EQ(nativeRestoreMode(record(R"([{"path":"/a"}])", digest, "t")), "files");
    EXPECT_EQ(nativeRestoreMode(record("[]", digest, "t")), "original");  // empty list falls through
    EXPECT_EQ(nativeRestoreMode(record("[]", std::nullopt, "t")), "text");
    EXPECT_EQ(nativeRestoreMode(record("not json", digest, "t")), std::nullopt);
    EXPECT_EQ(nativeRestoreMode(record(R"({"path":"/a"})", digest, "t")), std::nullopt);
    EXPECT_EQ(nativeRestoreMode(record(R"([1,2])", digest, "t")), std::nullopt);
    EXPECT_EQ(nativeRestoreMode(record(R"([{}] [])", digest, "t")), std::nullopt);
    EXPECT_EQ(nativeRestoreMode(record(std::nullopt, std::nullopt, "t", "richDocument", "<b>t</b>")), "richText");
    EXPECT_EQ(nativeRestoreMode(record(std::nullopt, std::nullopt, "t", "richDocument")), "text");
    EXPECT_EQ(nativeRestoreMode(record(std::nullopt, std::nullopt, "")), "text");
    EXPECT_EQ(nativeRestoreMode(record(std::nullopt, std::nullopt, std::nullopt)), std::nullopt);
}

TEST(NativeClipboardHistoryRecordVersion, WhatItCoversAndWhatItDoesNot) {
    auto r = record(std::nullopt, std::nullopt, "text");
    const auto first = r.nativeVersion();
    ASSERT_TRUE(first);
    r.id = 0;
    EXPECT_FALSE(r.nativeVersion());
    r.id.reset();
    EXPECT_FALSE(r.nativeVersion());
    r.id = 1;
    r.text = "";
    const auto empty = r.nativeVersion();
    r.text.reset();
    EXPECT_NE(empty, r.nativeVersion());
    r.text = "text";
    r.pinned = true;
    EXPECT_NE(r.nativeVersion(), first);
    r.pinned = false;
    r.preview = "other preview";
    r.last_used_at = 99;
    EXPECT_EQ(r.nativeVersion(), first);
}

TEST(NativeClipboardHistorySensitive, TextOrHtmlThroughTheSharedDetector) {
    EXPECT_TRUE(NativeClipboardHistory::sensitive(record(std::nullopt, std::nullopt, "my PASSWORD is long")));
    EXPECT_TRUE(NativeClipboardHistory::sensitive(
        record(std::nullopt, std::nullopt, "plain", "richDocument", "<p>api_key=123</p>")));
    EXPECT_FALSE(NativeClipboardHistory::sensitive(record(std::nullopt, std::nullopt, "password")));
    auto withSecretPreview = record(R"([{"name":"secret-plans.txt"}])", std::nullopt, "harmless text");
    withSecretPreview.preview = "my secret plans";
    EXPECT_FALSE(NativeClipboardHistory::sensitive(withSecretPreview));
}

}  // namespace
}  // namespace vantorel::clipboard
