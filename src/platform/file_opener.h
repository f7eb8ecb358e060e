#pragma once
// Opening a file with the application the desktop chose for its type, and a folder with the
// desktop's file opener. Files are named by a file reference: the path the kernel gave for a held
// file plus the device and inode that file must still have; the path is handed over as one URI,
// never through a shell. linux/ uses GIO's default handlers (mimeapps.list honoured) and launches
// with a fixed environment; fake/ records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantorel::platform {

// A file named by its identity as well as its path. A plain path (no inode) is no reference.
struct FileReferenceURL {
    std::string path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;

    bool isFileReference() const { return !path.empty() && path.front() == '/' && inode != 0; }
    // The regular file at `path` (no link followed) is still this device and inode.
    bool isStillAt() const;
    bool operator==(const FileReferenceURL&) const = default;
};

// "file://" and the path with every byte outside the unreserved set and "/" percent-escaped.
std::string fileUri(const std::string& path);

class FileOpener {
public:
    virtual ~FileOpener() = default;
    // The desktop id ("org.example.Viewer.desktop") of the application that opens this file by
    // default; none when no application claims its type. Main thread.
    virtual std::optional<std::string> defaultHandler(const std::string& path) = 0;
    // Starts that application on the file's URI. `done` runs once on the main thread, never
    // inline: none when the launch succeeded, else the launcher's description of the failure.
    virtual void open(const std::string& path, const std::string& handlerId,
                      std::function<void(std::optional<std::string> error)> done) = 0;
    // Shows a folder with its default application. `done` as for open.
    virtual void openFolder(const std::string& path, std::function<void(std::optional<std::string> error)> done) = 0;
};

}  // namespace vantorel::platform
