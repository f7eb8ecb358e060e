#pragma once
// Log lines of the local control plane. They go through core::log, which escapes control
// characters; outside text is also cut short here so one request cannot flood the log.
// Never pass a token, proof, code, verifier, signature or state here.

#include <QString>

#include "core/log.h"

namespace vantorel::devplane {

inline void logLine(const QString& text) { core::log("Devplane", text.toStdString()); }

// Outside text (paths, query values, JSON values) as it may appear in a log line.
inline QString shown(const QString& outside) {
    constexpr qsizetype kMaxShown = 200;
    return outside.size() <= kMaxShown ? outside : outside.left(kMaxShown) + QStringLiteral("...");
}

}  // namespace vantorel::devplane
