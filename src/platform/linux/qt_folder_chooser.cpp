#include "platform/linux/qt_folder_chooser.h"

#include <QApplication>
#include <QFileDialog>
#include <memory>

#include "core/log.h"
#include "core/scheduler.h"

namespace vantorel::platform {

void QtFolderChooser::answerCancelled(Completion completion) {
    scheduler_.post([completion = std::move(completion)] { completion({}); });
}

void QtFolderChooser::chooseFolders(const Request& request, Completion completion) {
    const QString platform = QGuiApplication::platformName();
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || platform == QLatin1String("offscreen") ||
        platform == QLatin1String("minimal")) {
        core::log("FolderChooser", "No window system: the folder chooser is not shown");
        return answerCancelled(std::move(completion));
    }
    if (open_ && open_->isVisible()) {
        open_->raise();
        open_->activateWindow();
        return answerCancelled(std::move(completion));
    }
    auto* dialog = new QFileDialog(nullptr, QString::fromStdString(request.title),
                                   QString::fromStdString(request.startFolder.native()));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    dialog->setSizeGripEnabled(true);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        std::vector<std::filesystem::path> chosen;
        if (result == QDialog::Accepted) {
            for (const auto& folder : dialog->selectedFiles()) chosen.emplace_back(folder.toStdString());
        }
        completion(std::move(chosen));
    });
    open_ = dialog;
    dialog->open();
}

}  // namespace vantorel::platform
