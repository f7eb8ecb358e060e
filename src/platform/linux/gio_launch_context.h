#pragma once
// The launch context both GIO launchers use: the launched program gets exactly the given
// environment, nothing of the agent's own.

#include <map>
#include <string>

#undef signals  // glib's headers use the name Qt defines as a macro
#include <gio/gio.h>

namespace vantorel::platform {

// A new context (the caller unrefs it) whose environment is exactly `environment`.
GAppLaunchContext* newLaunchContext(const std::map<std::string, std::string>& environment);

}  // namespace vantorel::platform
