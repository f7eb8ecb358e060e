// The folder chooser as Qt's file dialog, offscreen under a widgets application of the test's own:
// its title, prompt, mode and start folder, a confirmed folder and a cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <filesystem>
#include <optional>

#include "core/main_thread.h"
#include "core/scheduler.h"
#include "platform/linux/qt_folder_chooser.h"
#include "support/temp_home.h"

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;

QFileDialog* openDialog() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

TEST(QtFolderChooser, ShowsADirectoryDialogAndAnswersWhatTheOwnerChose) {
    vantorel::testing::TempDir temp;
    const auto home = fs::canonical(temp.path());
    fs::create_directories(home / "Projects");
    core::ManualScheduler scheduler;
    QtFolderChooser chooser(scheduler);
    std::optional<std::vector<fs::path>> answer;
    chooser.chooseFolders({"Select Folders for Vantorel", "Select Folders", home},
                          [&](std::vector<fs::path> chosen) { answer = std::move(chosen); });
    auto* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Select Folders for Vantorel");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Select Folders");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), home);
    EXPECT_FALSE(answer);  // shown without blocking

    dialog->selectFile(QString::fromStdString((home / "Projects").string()));
    static_cast<QDialog*>(dialog)->accept();  // as the confirming button does
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::vector<fs::path>{home / "Projects"});

    answer.reset();
    chooser.chooseFolders({"Select Folders for Vantorel", "Select Folders", home},
                          [&](std::vector<fs::path> chosen) { answer = std::move(chosen); });
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(openDialog(), nullptr);
}

}  // namespace
}  // namespace vantorel::platform

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
