#include "platform/linux/file_index_choice.h"

#include "core/log.h"
#include "platform/linux/tracker_file_index.h"

namespace vantorel::platform {

std::shared_ptr<FileIndex> chooseFileIndex(core::Scheduler& scheduler, const QDBusConnection& sessionBus,
                                           const std::filesystem::path& plocateDatabase,
                                           const std::filesystem::path& plocateProgram) {
    std::shared_ptr<FileIndex> index;
    if (TrackerFileIndex::available(sessionBus)) {
        index = std::make_shared<TrackerFileIndex>(scheduler, sessionBus);
    } else if (PlocateFileIndex::available(plocateDatabase, plocateProgram)) {
        index = std::make_shared<PlocateFileIndex>(scheduler, plocateDatabase, plocateProgram);
    }
    core::log("FileIndex", index ? "Using " + std::string(index->name()) : std::string("No file index: searches walk the folders"));
    return index;
}

}  // namespace vantorel::platform
