#pragma once
// A test suite that shares one devplane process serving the cloud project `Project` (the audience
// of the identity tokens it issues and accepts).

#include <gtest/gtest.h>

#include "support/devplane_process.h"

namespace vantorel::testing {

template <const char* Project>
class DevplaneSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DevplaneOptions options;
        options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(Project));
        devplane = new DevplaneProcess(options);
    }
    static void TearDownTestSuite() {
        delete devplane;
        devplane = nullptr;
    }

    static inline DevplaneProcess* devplane = nullptr;
};

}  // namespace vantorel::testing
