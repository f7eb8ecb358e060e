#include "platform/fake/fake_file_manager.h"

#include "core/scheduler.h"

namespace vantorel::platform {

std::optional<std::string> FakeFileManager::ownerName() {
    if (!currentOwner) return std::nullopt;
    return currentOwner->uniqueName;
}

std::optional<std::uint64_t> FakeFileManager::processStartTime(std::int32_t pid) {
    if (!currentOwner || currentOwner->pid != pid) return std::nullopt;
    return currentOwner->startTime;
}

ShowItemsReply FakeFileManager::showItems(const std::string& destination, const std::string& uri,
                                          std::chrono::milliseconds timeout) {
    requests.push_back({destination, uri, timeout});
    if (onRequest) onRequest();
    if (!currentOwner || currentOwner->uniqueName != destination) return ShowItemsReply::noAnswer;
    return answer;
}

void FakeFileManager::showItemsAsync(const std::string& uri, std::chrono::milliseconds timeout,
                                     std::function<void(ShowItemsReply)> done) {
    requests.push_back({kService, uri, timeout});
    if (onRequest) onRequest();
    const ShowItemsReply reply = currentOwner ? answer : ShowItemsReply::noAnswer;
    scheduler_.post([done = std::move(done), reply] { done(reply); });
}

void FakeFileManager::restartOwner() {
    ++restarts_;
    currentOwner = FileManagerOwner{":1." + std::to_string(100 + restarts_), 5000 + restarts_,
                                    static_cast<std::uint64_t>(2000 + restarts_)};
}

}  // namespace vantorel::platform
