#pragma once
// A QML binding loop fails the test that meets it: the engine leaves the property at whatever value
// it gave up on and only says so on the log.
#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

namespace vantorel::testing {

// Call once in main(), after GoogleTest is initialised; messages still reach the handler before it.
inline void failOnBindingLoops() {
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.contains(QLatin1String("Binding loop detected")) &&
            ::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
            ADD_FAILURE() << message.toStdString();
        }
        if (previous) previous(type, context, message);
    });
}

}  // namespace vantorel::testing
