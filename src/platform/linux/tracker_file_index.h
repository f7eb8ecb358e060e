#pragma once
// The desktop's file index kept by Tracker 3's file miner, asked over D-Bus: one SPARQL query per
// search on the miner's endpoint, with every term bound as a parameter (never written into the
// query text), its rows read from the pipe the endpoint writes its cursor to. Names are compared
// case-folded and without accents on both sides. Every file named is checked on the file system
// before it counts.

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_index.h"

namespace vantorel::platform {

class TrackerFileIndex final : public FileIndex {
public:
    static constexpr const char* kService = "org.freedesktop.Tracker3.Miner.Files";
    static constexpr const char* kPath = "/org/freedesktop/Tracker3/Endpoint";
    static constexpr const char* kInterface = "org.freedesktop.Tracker3.Endpoint";
    static constexpr std::size_t kMaxRows = 100'000;

    TrackerFileIndex(core::Scheduler& scheduler, QDBusConnection connection);

    std::string_view name() const override { return "tracker"; }
    std::unique_ptr<FileIndexSearch> start(FileIndexQuery query, std::function<void()> finished) override;

    // The miner owns its name on this bus, or the bus can start it.
    static bool available(const QDBusConnection& connection);

    struct Statement {
        QString sparql;
        QVariantMap parameters;  // "t0", "t1", …: the terms
    };
    static Statement statement(const std::vector<std::string>& terms, FileIndexQuery::Match match);
    // The first column of each row of a cursor as the endpoint writes it; `complete` is false when
    // the bytes end inside a row or without the end mark.
    struct Rows {
        std::vector<std::string> firstColumn;
        std::size_t consumed = 0;  // bytes of whole rows (and the end mark) read
        bool complete = false;
    };
    static Rows parseCursor(std::string_view bytes);
    // A "file://" URI's local path (percent escapes decoded); none for anything else.
    static std::optional<std::string> pathOfFileUri(std::string_view uri);

private:
    core::Scheduler& scheduler_;
    QDBusConnection connection_;
};

}  // namespace vantorel::platform
