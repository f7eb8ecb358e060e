#pragma once
// The owner's folder chooser: folders only, several where the system's dialog takes several,
// shown without blocking.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::platform {

class FolderChooser {
public:
    struct Request {
        std::string title;                  // the window's title
        std::string prompt;                 // the confirming button's label
        std::filesystem::path startFolder;  // where it opens
    };
    // The chosen folders in order; empty when the owner cancelled. Called once, on the main thread.
    using Completion = std::function<void(std::vector<std::filesystem::path> chosen)>;

    virtual ~FolderChooser() = default;
    virtual void chooseFolders(const Request& request, Completion completion) = 0;
};

}  // namespace vantorel::platform
