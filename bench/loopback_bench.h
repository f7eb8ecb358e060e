#pragma once
// Benches that talk to the local control plane and the browser measure inside a network namespace
// of their own, as the e2e tests run: the outer run starts this program again in one and returns its
// exit code. The namespace has loopback only, or loopback and one interface (for a browser that
// pairs over no loopback candidate).
#include <QString>
#include <cstdio>

#include "e2e_support.h"

namespace vantorel::bench {

// In the namespace: measure()'s result. Outside: the inner run's exit code (waiting up to
// timeoutMs), or 2 when no namespace can be made here.
template <typename Measure>
int measureInLoopbackNamespace(int timeoutMs, Measure measure,
                               e2e::NamespaceNetwork network = e2e::NamespaceNetwork::loopbackOnly) {
    if (!e2e::insideLoopbackNamespace()) {
        const auto run = e2e::runInsideLoopbackNamespace(QStringLiteral("-"), timeoutMs, network);
        if (run.notPermitted) {
            std::fprintf(stderr, "unshare -n is not permitted here: no loopback-only namespace to measure in\n");
            return 2;
        }
        return run.exitCode;
    }
    return measure();
}

}  // namespace vantorel::bench
