#pragma once
// The one file-name index of the agent, chosen once at start: Tracker 3's miner when the session
// bus has it, else plocate when its database exists, else none (searches then walk the folders).

#include <QDBusConnection>
#include <filesystem>
#include <memory>

#include "platform/file_index.h"
#include "platform/linux/plocate_file_index.h"

namespace vantorel::platform {

std::shared_ptr<FileIndex> chooseFileIndex(core::Scheduler& scheduler, const QDBusConnection& sessionBus,
                                           const std::filesystem::path& plocateDatabase =
                                               PlocateFileIndex::kSystemDatabase,
                                           const std::filesystem::path& plocateProgram = PlocateFileIndex::kProgram);

}  // namespace vantorel::platform
