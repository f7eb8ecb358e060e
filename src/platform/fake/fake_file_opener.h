#pragma once
// Default applications in memory, with a recording launcher whose answers the test gives.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_opener.h"

namespace vantorel::platform {

class FakeFileOpener final : public FileOpener {
public:
    struct Launch {
        std::string path;
        std::string handlerId;  // empty for a folder
        std::function<void(std::optional<std::string>)> done;
    };

    std::optional<std::string> defaultHandler(const std::string& path) override;
    void open(const std::string& path, const std::string& handlerId,
              std::function<void(std::optional<std::string> error)> done) override;
    void openFolder(const std::string& path, std::function<void(std::optional<std::string> error)> done) override;

    // Answers the oldest launch not yet answered; false when there is none.
    bool answer(std::optional<std::string> error = std::nullopt);

    // Handler by lower-case extension ("pdf" → "org.example.Viewer.desktop").
    std::map<std::string, std::string> handlers;
    std::vector<Launch> launches;
    std::size_t answered = 0;
};

}  // namespace vantorel::platform
