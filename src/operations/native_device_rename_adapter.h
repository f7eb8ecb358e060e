#pragma once
// Binds a prepared device rename of the accounts area to the typed operations: its effect runs in
// the operation's effect fence and seals its late outcome through the operation's completion.

#include "account/native_device_rename_client.h"
#include "operations/native_prepared_operation.h"

namespace vantorel::operations {

// No power intent, no settlement wait; `start` sends the write inside the fence and answers
// accepted with no reference. It throws account::NativeDeviceRenameFailure(invalidIdentity), the
// fence's NativeDispatchFailure(invalidCommand) or the fence check's own error; then nothing was sent.
NativePreparedOperation nativeDeviceRenameOperation(account::PreparedDeviceRename prepared);

}  // namespace vantorel::operations
