#pragma once
// An in-memory clipboard for tests: another application's copy is set(), the agent's writes are
// recorded; writes can be refused, and a hook runs before each read (to change the content while
// something reads it).

#include <functional>

#include "platform/pasteboard.h"

namespace vantorel::platform {

class FakePasteboard final : public Pasteboard {
public:
    // Another application copies: the content is replaced and the change count raised.
    void set(PasteboardContent content);
    // set() with the one plain-text form.
    void setText(std::string_view text);
    // set() with a file list ("text/uri-list" and the path text).
    void setFiles(const std::vector<std::filesystem::path>& files);
    const PasteboardContent& content() const { return content_; }
    // The bytes of a format of the current content, none when it has none.
    std::optional<std::string> current(std::string_view type) const;

    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<std::string> data(std::string_view type) override;
    std::optional<std::string> text() override;
    std::vector<std::filesystem::path> fileURLs() override;
    bool write(const PasteboardContent& content) override;
    bool clear() override;

    // What the agent wrote, oldest first (clears included, as empty contents).
    std::vector<PasteboardContent> writes;
    // Writes and clears are refused (the content stays).
    bool refuseWrites = false;
    // Runs before every read (changeCount, types, data, text, fileURLs).
    std::function<void()> beforeRead;
    // Reads of the content's data (data, text, fileURLs).
    int dataReads = 0;

private:
    void reading();
    PasteboardContent content_;
    std::int64_t changeCount_ = 0;
};

}  // namespace vantorel::platform
