#include "platform/linux/qt_folder_chooser.h"

#include <QApplication>
#include <QFileDialog>
#include <memory>

#include "core/log.h"
#include "core/scheduler.h"

namespace vantorel::platform {

void QtFolderChooser::chooseFolders(const Request& request, Completion completion) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        core::log("FolderChooser", "No window system: the folder chooser is not shown");
        scheduler_.post([completion = std::move(completion)] { completion({}); });
        return;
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
    dialog->open();
}

}  // namespace vantorel::platform
