#pragma once
// The viewer page in "transfer" mode, driven by tests/e2e/viewer_driver.mjs in headless Chromium: it
// reports what arrived on "data-transfer", sorted by type and tag (count, bytes, first and last
// arrival on the page's clock, SHA-256), one JSON line per change. Shared by the viewer end-to-end
// test and the data-channel transfer benchmark.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/devplane_process.h"
#include "support/event_loop.h"

namespace vantorel::e2e {

class PageDriver {
    using Json = nlohmann::json;

public:
    explicit PageDriver(const ::vantorel::testing::DevplaneProcess& devplane) {
        QObject::connect(&node_, &QProcess::readyReadStandardOutput, &node_, [this] {
            buffer_ += node_.readAllStandardOutput();
            qsizetype end = 0;
            while ((end = buffer_.indexOf('\n')) >= 0) {
                const auto line = buffer_.left(end).trimmed();
                buffer_.remove(0, end + 1);
                if (!line.isEmpty()) lines.push_back(Json::parse(line.toStdString(), nullptr, false));
            }
        });
        QObject::connect(&node_, &QProcess::readyReadStandardError, &node_, [this] {
            const QByteArray chunk = node_.readAllStandardError();
            std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
        });
        const QString source = qEnvironmentVariable("VT_SOURCE_DIR");
        node_.start(QStringLiteral("/usr/bin/node"),
                    {source + QStringLiteral("/tests/e2e/viewer_driver.mjs"), source + QStringLiteral("/tools"),
                     QStringLiteral("/usr/bin/chromium"), devplane.webURL() + QStringLiteral("/viewer"),
                     QStringLiteral("transfer")});
    }
    ~PageDriver() {
        command("quit");
        if (!node_.waitForFinished(10000)) node_.kill();
        node_.waitForFinished(2000);
    }
    void command(const std::string& line) { node_.write(QByteArray::fromStdString(line + "\n")); }
    // The driver's process; the browser runs below it.
    qint64 processId() const { return node_.processId(); }
    // The newest "frames" line that satisfies `ready`, waited for.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& ready, int timeoutMs = 60000) {
        std::optional<Json> found;
        ::vantorel::testing::waitUntil([&] {
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (it->is_object() && ready(*it)) return bool(found = *it);
            return node_.state() == QProcess::NotRunning;
        }, timeoutMs);
        return found;
    }
    std::vector<Json> lines;

private:
    QProcess node_;
    QByteArray buffer_;
};

// The completed object of this type and tag, the n-th such (0 = first).
inline std::optional<nlohmann::json> completed(const nlohmann::json& frames, int type, std::optional<std::uint32_t> tag,
                                              size_t nth = 0) {
    if (!frames.contains("completed")) return std::nullopt;
    for (const auto& entry : frames["completed"])
        if (entry["type"] == type && (!tag || entry["tag"] == *tag) && entry["done"] == true && nth-- == 0) return entry;
    return std::nullopt;
}

}  // namespace vantorel::e2e
