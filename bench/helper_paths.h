#pragma once
// Benches that drive the test helpers (devplane, the agent, the viewer's driver script) find them
// through the same variables as under ctest; run by hand, these point at this build.
#include <QCoreApplication>
#include <QDir>
#include <QString>

namespace vantorel::bench {

// VT_BINARY_DIR, unless set: the build folder above this bench's own.
inline void pointHelpersAtThisBuild() {
    if (qEnvironmentVariableIsEmpty("VT_BINARY_DIR"))
        qputenv("VT_BINARY_DIR", QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath().toUtf8());
}

// VT_BINARY_DIR as above, and VT_SOURCE_DIR, unless set: the sources this bench was built from, given
// as a path from the build folder.
inline void pointHelpersAtThisBuild(const char* sourceFromBuild) {
    pointHelpersAtThisBuild();
    if (qEnvironmentVariableIsEmpty("VT_SOURCE_DIR"))
        qputenv("VT_SOURCE_DIR",
                QDir(qEnvironmentVariable("VT_BINARY_DIR") + "/" + QString::fromUtf8(sourceFromBuild)).absolutePath().toUtf8());
}

}  // namespace vantorel::bench
