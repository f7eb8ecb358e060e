// Test entry: a private temporary home, a Qt application object on the main thread, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core/main_thread.h"
#include "support/temp_home.h"

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
