#pragma once
// org.freedesktop.FileManager1 over a D-Bus connection (the session bus in the agent).

#include <QDBusConnection>

#include "core/scheduler.h"
#include "platform/file_manager.h"

namespace vantorel::platform {

class DBusFileManager final : public FileManager {
public:
    // Answers that come without a call are posted on `scheduler`, never given inline.
    DBusFileManager(QDBusConnection connection, core::Scheduler& scheduler)
        : connection_(std::move(connection)), scheduler_(scheduler) {}

    std::optional<FileManagerOwner> owner() override;
    std::optional<std::string> ownerName() override;
    std::optional<std::uint64_t> processStartTime(std::int32_t pid) override;
    ShowItemsReply showItems(const std::string& destination, const std::string& uri,
                             std::chrono::milliseconds timeout) override;
    void showItemsAsync(const std::string& uri, std::chrono::milliseconds timeout,
                        std::function<void(ShowItemsReply)> done) override;

    // /proc/<pid>/stat's start time; none when it cannot be read.
    static std::optional<std::uint64_t> startTimeOf(std::int32_t pid);

private:
    QDBusConnection connection_;
    core::Scheduler& scheduler_;
};

}  // namespace vantorel::platform
