#pragma once
// The desktop facilities behind chat documents: the default application of a file and its launch
// on the held file, and the file manager's reveal (its consent, its connection, its window). The
// agent binds these once; every call re-reads the desktop.

#include <memory>

#include "chat/chat_document_presentation.h"
#include "files/search/file_manager_reveal.h"
#include "platform/file_opener.h"

namespace vantorel::chat {

// Fills defaultHandler, openDocument, prepareReveal, fileManagerBundle and fileManagerPermitted.
// The file is handed over as a file reference (path, device and inode) and opened with exactly the
// application whose window the preview then waits for. The facilities outlive the services.
void useDesktopDocumentBridges(ChatDocumentServices& services, std::shared_ptr<platform::FileOpener> opener,
                               files::VTFileManagerRevealRequest::Platform reveal);

}  // namespace vantorel::chat
