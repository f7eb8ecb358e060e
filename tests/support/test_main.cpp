// Test entry: a Qt application object on the main thread, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core/main_thread.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
