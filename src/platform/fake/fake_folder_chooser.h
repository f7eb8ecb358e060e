#pragma once

#include <optional>
#include <utility>

#include "platform/folder_chooser.h"

namespace vantorel::platform {

// Keeps each request's completion until the test answers it.
class FakeFolderChooser final : public FolderChooser {
public:
    void chooseFolders(const Request& request, Completion completion) override {
        requests.push_back(request);
        pending = std::move(completion);
    }
    // The owner confirms these folders (none: cancels).
    void answer(std::vector<std::filesystem::path> chosen) {
        auto completion = std::exchange(pending, {});
        if (completion) completion(std::move(chosen));
    }

    std::vector<Request> requests;
    Completion pending;
};

}  // namespace vantorel::platform
