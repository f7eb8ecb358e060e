#pragma once
// What devplane keeps across runs when started with --state-file: the accounts and the tokens its
// sign-in issued, the enrolled device keys and the stored documents, so that an agent's kept sign-in
// still counts after a restart. One JSON object of named sections, written whole after every change
// (mode 0600 in a folder of mode 0700). Without a path nothing is read or written.

#include <QJsonObject>
#include <QString>

namespace vantorel::devplane {

class StateFile {
public:
    explicit StateFile(QString path = {});

    bool enabled() const { return !path_.isEmpty(); }
    // The section as last read or saved; empty when there is none.
    QJsonObject section(const QString& name) const { return root_.value(name).toObject(); }
    // Replaces the section and writes the file; a failed write is logged and the run goes on.
    void save(const QString& name, const QJsonObject& value);

private:
    void load();

    QString path_;
    QJsonObject root_;
};

}  // namespace vantorel::devplane
