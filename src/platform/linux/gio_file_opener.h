#pragma once
// Files and folders opened with the desktop's default applications through GIO: the handler of
// the file's content type (mimeapps.list honoured), launched on the file's URI with a fixed
// environment. Main thread: GIO reports launches on its main context, which Qt's event loop runs.

#include <map>
#include <string>

#include "platform/file_opener.h"

namespace vantorel::platform {

class GioFileOpener final : public FileOpener {
public:
    // `launchEnvironment`: the whole environment launched applications get.
    explicit GioFileOpener(std::map<std::string, std::string> launchEnvironment);

    std::optional<std::string> defaultHandler(const std::string& path) override;
    void open(const std::string& path, const std::string& handlerId,
              std::function<void(std::optional<std::string> error)> done) override;
    void openFolder(const std::string& path, std::function<void(std::optional<std::string> error)> done) override;

private:
    void launch(const std::string& uri, const std::string& handlerId,
                std::function<void(std::optional<std::string>)> done);

    std::map<std::string, std::string> launchEnvironment_;
};

}  // namespace vantorel::platform
