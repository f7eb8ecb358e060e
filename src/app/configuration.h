#pragma once
// Loads the configuration snapshot once, at start-up: the process environment and the
// information file beside the executable.

#include "config/config.h"

namespace vantorel::app {

config::Config loadConfiguration();

}  // namespace vantorel::app
