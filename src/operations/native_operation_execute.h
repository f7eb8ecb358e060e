#pragma once
// The payload of "NATIVE_OPERATION_EXECUTE" lives with the lease transport that reads it; this is
// its name here.

#include "authority/native_operation_execute.h"

namespace vantorel::operations {

using authority::NativeOperationExecute;
using authority::NativeOperationWireCommand;

}  // namespace vantorel::operations
