#pragma once
// A test suite that shares one devplane process serving the cloud project `Project` (the audience
// of the identity tokens it issues and accepts). With `Tls`, devplane's control plane also answers
// over TLS under `certificate`, made for the suite.

#include <gtest/gtest.h>

#include "support/devplane_process.h"

namespace vantorel::testing {

template <const char* Project, bool Tls = false, typename Base = ::testing::Test>
class DevplaneSuite : public Base {
protected:
    static void SetUpTestSuite() {
        DevplaneOptions options;
        if constexpr (Tls) {
            certificate = new TestCertificate;
            options.arguments = certificate->devplaneArguments();
        }
        options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(Project));
        devplane = new DevplaneProcess(options);
    }
    static void TearDownTestSuite() {
        delete devplane;
        devplane = nullptr;
        delete certificate;
        certificate = nullptr;
    }

    static inline DevplaneProcess* devplane = nullptr;
    static inline TestCertificate* certificate = nullptr;
};

}  // namespace vantorel::testing
