// The original payload's capture through a scripted reader, its credential test, and the restore
// mode and sensitive test of history records.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "clipboard/clipboard_text.h"
#include "clipboard/native_clipboard_history.h"
#include "clipboard/native_clipboard_original.h"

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
