#include "support/x_selection_owner.h"

#include "support/event_loop.h"

namespace vantorel::testing {

XSelectionOwner::XSelectionOwner(const std::vector<std::pair<std::string, std::string>>& targets) {
    QStringList arguments;
    int n = 0;
    for (const auto& [target, bytes] : targets) {
        const auto file = dir_.path() / ("target-" + std::to_string(n++));
        writeText(file, bytes);
        arguments << QString::fromStdString(target + "=" + file.string());
    }
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral(VT_X_SELECTION_OWNER), arguments);
    QByteArray said;
    owned_ = waitUntil(
        [&] {
            said += process_.readAllStandardOutput();
            return said.contains("owned\n") || process_.state() == QProcess::NotRunning;
        },
        10'000) &&
             said.contains("owned\n");
}

XSelectionOwner::~XSelectionOwner() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
}

std::optional<std::string> xclipOutput(const std::string& target, int timeoutMs) {
    QProcess xclip;
    xclip.start(QStringLiteral("/usr/bin/xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                 QString::fromStdString(target)});
    QByteArray out;
    const bool done = waitUntil(
        [&] {
            out += xclip.readAllStandardOutput();
            return xclip.state() == QProcess::NotRunning;
        },
        timeoutMs);
    out += xclip.readAllStandardOutput();
    if (!done) {
        xclip.kill();
        xclip.waitForFinished(3000);
        return std::nullopt;
    }
    if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
    return out.toStdString();
}

}  // namespace vantorel::testing
