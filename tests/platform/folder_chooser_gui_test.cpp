// The folder chooser as Qt's file dialog under a widgets application of the test's own, on the
// runner's Xvfb: its title, prompt, mode and start folder, a confirmed folder, a cancel and one
// dialog at a time. Run with "--offscreen" on Qt's offscreen platform: nothing is shown, a cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <filesystem>
#include <optional>

#include "core/log.h"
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

bool offscreen() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

TEST(QtFolderChooser, ShowsADirectoryDialogAndAnswersWhatTheOwnerChose) {
    if (offscreen()) GTEST_SKIP() << "needs a window system";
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

TEST(QtFolderChooser, ASecondPressWhileOneIsOpenOpensNoSecondDialog) {
    if (offscreen()) GTEST_SKIP() << "needs a window system";
    vantorel::testing::TempDir temp;
    core::ManualScheduler scheduler;
    QtFolderChooser chooser(scheduler);
    std::optional<std::vector<fs::path>> first;
    std::optional<std::vector<fs::path>> second;
    chooser.chooseFolders({"Select Folders for Vantorel", "Select Folders", temp.path()},
                          [&](std::vector<fs::path> chosen) { first = std::move(chosen); });
    chooser.chooseFolders({"Select Folders for Vantorel", "Select Folders", temp.path()},
                          [&](std::vector<fs::path> chosen) { second = std::move(chosen); });
    scheduler.runPending();
    int shown = 0;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QFileDialog*>(widget) && widget->isVisible()) ++shown;
    }
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(second);  // the second press is answered as a cancel
    EXPECT_TRUE(second->empty());
    EXPECT_FALSE(first);
    openDialog()->reject();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(openDialog(), nullptr);
}

// Qt's offscreen platform: a dialog there could never be seen or finished.
TEST(QtFolderChooser, OnTheOffscreenPlatformNothingIsShownAndThePressIsACancel) {
    if (!offscreen()) GTEST_SKIP() << "runs with --offscreen";
    vantorel::testing::TempDir temp;
    core::ManualScheduler scheduler;
    QtFolderChooser chooser(scheduler);
    core::LogCapture log;
    int answers = 0;
    std::optional<std::vector<fs::path>> answer;
    chooser.chooseFolders({"Select Folders for Vantorel", "Select Folders", temp.path()},
                          [&](std::vector<fs::path> chosen) {
                              ++answers;
                              answer = std::move(chosen);
                          });
    EXPECT_FALSE(answer);  // never inline
    scheduler.runPending();
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    EXPECT_TRUE(log.contains("[FolderChooser] No window system: the folder chooser is not shown"));
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace
}  // namespace vantorel::platform

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    testing::InitGoogleTest(&argc, argv);
    // The runner's Xvfb, unless asked for Qt's offscreen platform.
    const bool offscreen = argc > 1 && std::string_view(argv[1]) == "--offscreen";
    qputenv("QT_QPA_PLATFORM", offscreen ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
