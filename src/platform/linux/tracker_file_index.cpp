#include "platform/linux/tracker_file_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <chrono>
#include <cstring>

#include "core/unique_fd.h"

namespace vantorel::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::int32_t readInt32(std::string_view bytes, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TrackerFileIndex::TrackerFileIndex(core::Scheduler& scheduler, QDBusConnection connection)
    : scheduler_(scheduler), connection_(std::move(connection)) {}

bool TrackerFileIndex::available(const QDBusConnection& connection) {
    if (!connection.isConnected() || !connection.interface()) return false;
    const QString service = QString::fromLatin1(kService);
    if (connection.interface()->isServiceRegistered(service).value()) return true;
    const QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "ListActivatableNames");
    const QDBusMessage answer = connection.call(ask, QDBus::Block, 2000);
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
           answer.arguments().at(0).toStringList().contains(service);
}

TrackerFileIndex::Statement TrackerFileIndex::statement(const std::vector<std::string>& terms,
                                                        FileIndexQuery::Match match) {
    Statement statement;
    QString condition;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const QString name = QStringLiteral("t%1").arg(i);
        statement.parameters.insert(name, QString::fromStdString(terms[i]));
        if (i > 0) condition += match == FileIndexQuery::Match::all ? QStringLiteral(" && ") : QStringLiteral(" || ");
        condition += QStringLiteral("CONTAINS(tracker:case-fold(tracker:unaccent(?name)), "
                                    "tracker:case-fold(tracker:unaccent(~%1)))")
                         .arg(name);
    }
    statement.sparql = QStringLiteral(
                           "SELECT ?url WHERE { ?file a nfo:FileDataObject ; nie:url ?url ; nfo:fileName ?name . "
                           "FILTER (%1) } LIMIT %2")
                           .arg(condition)
                           .arg(kMaxRows);
    return statement;
}

TrackerFileIndex::Rows TrackerFileIndex::parseCursor(std::string_view bytes) {
    Rows rows;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::int32_t columns = readInt32(bytes, at);
        if (columns == 0) {
            rows.consumed = at + 4;
            rows.complete = true;
            return rows;
        }
        if (columns < 0 || columns > 1024) return rows;
        const std::size_t header = 4 + 8 * static_cast<std::size_t>(columns);
        if (bytes.size() - at < header) return rows;
        std::vector<std::int32_t> offsets(static_cast<std::size_t>(columns));
        for (std::int32_t i = 0; i < columns; ++i)
            offsets[static_cast<std::size_t>(i)] = readInt32(bytes, at + 4 + 4 * static_cast<std::size_t>(columns + i));
        for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
            if (offsets[i] < 0 || offsets[i] >= offsets[i + 1]) return rows;
        }
        if (offsets.back() < 0) return rows;
        const std::size_t length = static_cast<std::size_t>(offsets.back()) + 1;
        if (bytes.size() - at - header < length) return rows;
        const std::string_view data = bytes.substr(at + header, length);
        // The first value runs from the row's start to its NUL.
        const std::size_t end = data.find('\0');
        rows.firstColumn.emplace_back(data.substr(0, end == std::string_view::npos ? data.size() : end));
        at += header + length;
        rows.consumed = at;
    }
    return rows;
}

std::optional<std::string> TrackerFileIndex::pathOfFileUri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    if (uri.empty() || uri.front() != '/') return std::nullopt;
    std::string path;
    path.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            path += uri[i];
            continue;
        }
        if (i + 2 >= uri.size()) return std::nullopt;
        const int high = hexValue(uri[i + 1]), low = hexValue(uri[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

std::unique_ptr<FileIndexSearch> TrackerFileIndex::start(FileIndexQuery query, std::function<void()> finished) {
    const auto deadline = Clock::now() + query.timeout;
    return runBackgroundIndexSearch(
        scheduler_, std::move(query), std::move(finished),
        [connection = connection_, deadline](BackgroundIndexSearch& search) {
            const auto& query = search.query();
            if (query.terms.empty() || query.roots.empty()) return;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return;
            core::UniqueFd readEnd(ends[0]);
            core::UniqueFd writeEnd(ends[1]);

            const Statement statement = TrackerFileIndex::statement(query.terms, query.match);
            QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Query");
            message << statement.sparql << QVariant::fromValue(QDBusUnixFileDescriptor(writeEnd.get()))
                    << statement.parameters;
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(query.timeout).count();
            QDBusPendingCall reply = connection.asyncCall(message, static_cast<int>(timeout));
            message = QDBusMessage();
            writeEnd.reset();

            std::string pending;
            readBackgroundOutput(search, readEnd.get(), deadline, [&](std::string_view chunk) {
                pending.append(chunk);
                const Rows rows = parseCursor(pending);
                for (const auto& uri : rows.firstColumn) {
                    const auto path = pathOfFileUri(uri);
                    if (!path || !search.collector().wants(*path)) continue;
                    if (auto entry = readFileIndexEntry(*path)) search.collector().add(*entry);
                }
                pending.erase(0, rows.consumed);
                return !rows.complete;
            });
        });
}

}  // namespace vantorel::platform
