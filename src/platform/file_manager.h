#pragma once
// The desktop's file manager as reached over the session bus: the process that owns
// org.freedesktop.FileManager1, and its ShowItems request (open the folder of a file with the file
// selected). linux/ speaks D-Bus; fake/ records and answers as the test says.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantorel::platform {

struct FileManagerOwner {
    std::string uniqueName;       // the owner's connection (":1.42"); never reused on a bus
    std::int32_t pid = 0;
    std::uint64_t startTime = 0;  // the process's start, in clock ticks after boot (/proc/<pid>/stat)
    bool operator==(const FileManagerOwner&) const = default;
};

enum class ShowItemsReply : std::uint8_t {
    shown,     // the file manager answered without an error
    denied,    // the bus or the file manager refused the request (AccessDenied)
    refused,   // the file manager answered with another error
    noAnswer,  // no answer in time, the owner went away, or the request could not be sent
};

class FileManager {
public:
    static constexpr const char* kService = "org.freedesktop.FileManager1";
    static constexpr const char* kPath = "/org/freedesktop/FileManager1";
    static constexpr const char* kInterface = "org.freedesktop.FileManager1";

    virtual ~FileManager() = default;
    // The name's owner now, with its process; none when no one owns it or its process is unknown.
    virtual std::optional<FileManagerOwner> owner() = 0;
    // The unique name owning it now.
    virtual std::optional<std::string> ownerName() = 0;
    // When a process started (as in FileManagerOwner); none when it is gone.
    virtual std::optional<std::uint64_t> processStartTime(std::int32_t pid) = 0;
    // ShowItems([uri], "") to exactly that connection, waiting at most `timeout`: blocks the caller.
    virtual ShowItemsReply showItems(const std::string& destination, const std::string& uri,
                                     std::chrono::milliseconds timeout) = 0;
    // ShowItems([uri], "") to the name's owner without blocking; `done` runs once on the main
    // thread, never inline.
    virtual void showItemsAsync(const std::string& uri, std::chrono::milliseconds timeout,
                                std::function<void(ShowItemsReply)> done) = 0;
};

}  // namespace vantorel::platform
