#pragma once
// A file manager in memory: the test says who owns the name and how ShowItems is answered; every
// request is recorded. Asynchronous answers are queued on the scheduler.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_manager.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

class FakeFileManager final : public FileManager {
public:
    struct Request {
        std::string destination;  // the well-known name for asynchronous requests
        std::string uri;
        std::chrono::milliseconds timeout{0};
        bool operator==(const Request&) const = default;
    };

    explicit FakeFileManager(core::Scheduler& scheduler) : scheduler_(scheduler) {}

    std::optional<FileManagerOwner> owner() override { return currentOwner; }
    std::optional<std::string> ownerName() override;
    std::optional<std::uint64_t> processStartTime(std::int32_t pid) override;
    ShowItemsReply showItems(const std::string& destination, const std::string& uri,
                             std::chrono::milliseconds timeout) override;
    void showItemsAsync(const std::string& uri, std::chrono::milliseconds timeout,
                        std::function<void(ShowItemsReply)> done) override;

    // A new process takes the name (another unique name, pid and start time).
    void restartOwner();

    std::optional<FileManagerOwner> currentOwner = FileManagerOwner{":1.7", 4242, 1000};
    ShowItemsReply answer = ShowItemsReply::shown;
    std::vector<Request> requests;
    // Runs when a request is answered (a test may move or delete files there).
    std::function<void()> onRequest;

private:
    core::Scheduler& scheduler_;
    int restarts_ = 0;
};

}  // namespace vantorel::platform
