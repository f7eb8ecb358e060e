#pragma once
// The file manager's consent row: the consent's state, a request in flight, the button and the
// status line. It reads the shell port afresh on every read; the consent is asked for only from
// this row. Main thread only.

#include <QObject>
#include <QString>

#include "ui/shell_models.h"

namespace vantorel::ui {

class FileManagerPermissionModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool granted READ granted NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool statusIsWarning READ statusIsWarning NOTIFY changed)
public:
    explicit FileManagerPermissionModel(ShellServices& services, QObject* parent = nullptr);

    bool available() const;
    QString state() const;
    bool busy() const;
    bool granted() const { return state() == QLatin1String("granted"); }
    // "Open Settings" when denied, else "Allow" (shown only when not busy and not granted).
    QString buttonText() const;
    // "finder_access.waiting" while busy, else the state's own text.
    QString statusText() const;
    bool statusIsWarning() const { return !granted(); }

    // Each showing of the row.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void press();

signals:
    void changed();

private:
    ShellServices& services_;
};

}  // namespace vantorel::ui
