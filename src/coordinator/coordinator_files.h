#pragma once
// The folder files family: the granted-folder catalogue ("GET_AUTHORIZED_FOLDERS"), metadata and
// chunks of files the search found, and "SEARCH_FILES", "OPEN_FILE" and "REVEAL_FILE". Each of
// the three reads runs one at a time in the background.

#include <QCoroTask>
#include <memory>
#include <string>

#include "protocol/file_payloads.h"
#include "protocol/session_payloads.h"

namespace vantorel::signaling {
class Request;
}

namespace vantorel::coordinator {

class CoordinatorPermissions;
class CoordinatorSession;

class CoordinatorFiles : public std::enable_shared_from_this<CoordinatorFiles> {
public:
    // The permissions family's Full Disk Access probe gates the search.
    CoordinatorFiles(CoordinatorSession& session, CoordinatorPermissions& permissions);

    // A search may run: a folder is granted, or the Full Disk Access probe does not answer "missing".
    bool fullDiskAccessGateOpen() const;

    void authorizedFolders(const signaling::Request& r);
    // Both answer only a request with an id.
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
    CoordinatorPermissions& permissions_;
    // One request of each kind between its start and its reply (main thread only).
    bool folderCatalogInFlight_ = false;
    bool fileMetadataInFlight_ = false;
    bool fileChunkReadInFlight_ = false;
};

}  // namespace vantorel::coordinator
