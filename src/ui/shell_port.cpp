#include "ui/shell_port.h"

// The notices' meta-object is generated beside this file.
