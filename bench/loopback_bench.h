#pragma once
// Benches that talk to the local control plane and the browser measure inside a loopback-only
// network namespace, as the e2e tests run: the outer run starts this program again in one and
// returns its exit code.
#include <QString>
#include <cstdio>

#include "e2e_support.h"

namespace vantorel::bench {

// In the namespace: measure()'s result. Outside: the inner run's exit code (waiting up to
// timeoutMs), or 2 when no namespace can be made here.
template <typename Measure>
int measureInLoopbackNamespace(int timeoutMs, Measure measure) {
    if (!e2e::insideLoopbackNamespace()) {
        const auto run = e2e::runInsideLoopbackNamespace(QStringLiteral("-"), timeoutMs);
        if (run.notPermitted) {
            std::fprintf(stderr, "unshare -n is not permitted here: no loopback-only namespace to measure in\n");
            return 2;
        }
        return run.exitCode;
    }
    return measure();
}

}  // namespace vantorel::bench
