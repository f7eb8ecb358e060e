#pragma once
// The folder files family: the granted-folder catalogue ("GET_AUTHORIZED_FOLDERS"), metadata and
// chunks of files the search found, and "SEARCH_FILES", "OPEN_FILE" and "REVEAL_FILE". Each of
// the three reads runs one at a time in the background.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <string>

#include "protocol/file_payloads.h"
#include "protocol/session_payloads.h"

namespace vantorel::signaling {
class Request;
}

namespace vantorel::coordinator {

class CoordinatorSession;

class CoordinatorFiles : public std::enable_shared_from_this<CoordinatorFiles> {
public:
    explicit CoordinatorFiles(CoordinatorSession& session);

    // The Full Disk Access probe of the permission monitor; unset: treated as unknown.
    void setFullDiskAccessProbe(std::function<protocol::PermissionState()> probe) { fullDiskAccess_ = std::move(probe); }
    // A search may run: a folder is granted, or the Full Disk Access probe does not answer "missing".
    bool fullDiskAccessGateOpen() const;

    void authorizedFolders(const signaling::Request& r);
    void readFileMetadata(const protocol::FileMetadataPayload& p, const signaling::Request& r);
    void readFileChunk(const protocol::ReadFileChunkPayload& p, const signaling::Request& r);
    void searchFiles(const protocol::SearchFilesPayload& p, const signaling::Request& r);
    void openFile(const protocol::OpenFilePayload& p, const signaling::Request& r);
    void revealFile(const protocol::RevealFilePayload& p, const signaling::Request& r);

private:
    static QCoro::Task<void> searchFilesTask(std::weak_ptr<CoordinatorFiles> weak, protocol::SearchFilesPayload p,
                                             signaling::Request r);
    static QCoro::Task<void> revealFileTask(std::weak_ptr<CoordinatorFiles> weak, std::string fileId,
                                            signaling::Request r);

    CoordinatorSession& session_;
    std::function<protocol::PermissionState()> fullDiskAccess_;
    // One request of each kind between its start and its reply (main thread only).
    bool folderCatalogInFlight_ = false;
    bool fileMetadataInFlight_ = false;
    bool fileChunkReadInFlight_ = false;
};

}  // namespace vantorel::coordinator
