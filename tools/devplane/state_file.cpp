#include "tools/devplane/state_file.h"

#include <QFileInfo>
#include <QJsonDocument>

#include "core/private_files.h"
#include "tools/devplane/devplane_log.h"

namespace vantorel::devplane {

namespace {

// Far above what kMaxIssued entries of every table take.
constexpr std::size_t kMaxStateBytes = 64u << 20;

}  // namespace

StateFile::StateFile(QString path) : path_(std::move(path)) {
    if (enabled()) load();
}

void StateFile::load() {
    const QFileInfo file(path_);
    const auto folder = core::openPrivateFolder(file.absolutePath().toStdString());
    if (!folder) {
        logLine(QStringLiteral("state file: its folder cannot be used (%1); nothing is kept")
                    .arg(QLatin1String(core::toString(folder.error()))));
        path_.clear();
        return;
    }
    const auto opened = core::openPrivateFile(folder->get(), file.fileName().toStdString());
    if (!opened) {
        if (opened.error() == core::FileError::missing) {
            logLine(QStringLiteral("state file: none yet, starting with no accounts"));
            return;
        }
        logLine(QStringLiteral("state file: cannot be read (%1); nothing is kept")
                    .arg(QLatin1String(core::toString(opened.error()))));
        path_.clear();
        return;
    }
    const auto text = core::readAll(opened->get(), kMaxStateBytes);
    QJsonParseError error{};
    const auto document = text ? QJsonDocument::fromJson(QByteArray::fromStdString(*text), &error) : QJsonDocument();
    if (!document.isObject()) {
        // Started afresh; the unreadable file is replaced at the first change.
        logLine(QStringLiteral("state file: not a JSON object, starting with no accounts"));
        return;
    }
    root_ = document.object();
    logLine(QStringLiteral("state file: read %1 sections").arg(root_.size()));
}

void StateFile::save(const QString& name, const QJsonObject& value) {
    if (!enabled()) return;
    root_.insert(name, value);
    const QFileInfo file(path_);
    const auto folder = core::openPrivateFolder(file.absolutePath().toStdString());
    const QByteArray text = QJsonDocument(root_).toJson(QJsonDocument::Compact);
    if (!folder) {
        logLine(QStringLiteral("state file: could not be written (%1)").arg(QLatin1String(core::toString(folder.error()))));
        return;
    }
    const auto written = core::replacePrivateFile(folder->get(), file.fileName().toStdString(),
                                                  std::string_view(text.constData(), size_t(text.size())));
    if (!written) {
        logLine(QStringLiteral("state file: could not be written (%1)")
                    .arg(QLatin1String(core::toString(written.error()))));
    }
}

}  // namespace vantorel::devplane
