#pragma once
// What target resolution reads from areas built beside the desktop services, each behind a small
// port the coordinator binds: the file search (its quick scored search and its file ids) and the
// clipboard's current snapshot. An unbound port contributes no candidate.

#include <QCoroTask>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/clipboard_payloads.h"

namespace vantorel::desktop {

// One file the quick search found, its score from 0 to 1.
struct FileSearchHit {
    std::filesystem::path url;
    double score = 0.0;
};

class FileSearchSource {
public:
    virtual ~FileSearchSource() = default;
    // At most `limit` hits, answered within about `timeoutSeconds`; never fails (an empty list).
    virtual QCoro::Task<std::vector<FileSearchHit>> searchFilesLightweight(std::string query, int limit,
                                                                           double timeoutSeconds) = 0;
    // A stable short id for the file, usable later to open or reveal it.
    virtual std::string getOrRegisterFileId(const std::filesystem::path& url) = 0;
};

class ClipboardSource {
public:
    virtual ~ClipboardSource() = default;
    // The current clipboard, with its text when asked; `isSensitive` set by the shared
    // sensitive-content detector. None when there is nothing to read.
    virtual std::optional<protocol::ClipboardSnapshot> getClipboard(bool includeText) = 0;
};

}  // namespace vantorel::desktop
