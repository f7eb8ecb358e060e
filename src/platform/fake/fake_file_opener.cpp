#include "platform/fake/fake_file_opener.h"

#include "core/text.h"

namespace vantorel::platform {

std::optional<std::string> FakeFileOpener::defaultHandler(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string extension = core::asciiLowered(name.substr(dot + 1));
    const auto found = handlers.find(extension);
    if (found == handlers.end()) return std::nullopt;
    return found->second;
}

void FakeFileOpener::open(const std::string& path, const std::string& handlerId,
                          std::function<void(std::optional<std::string>)> done) {
    launches.push_back({path, handlerId, std::move(done)});
}

void FakeFileOpener::openFolder(const std::string& path, std::function<void(std::optional<std::string>)> done) {
    launches.push_back({path, "", std::move(done)});
}

bool FakeFileOpener::answer(std::optional<std::string> error) {
    if (answered >= launches.size()) return false;
    auto done = launches[answered++].done;
    if (done) done(std::move(error));
    return true;
}

}  // namespace vantorel::platform
