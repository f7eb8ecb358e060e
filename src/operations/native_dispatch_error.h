#pragma once
// The error vocabulary of typed-operation dispatch. The store throws the same cases, so the
// enumeration lives in the lowest area that throws it; this is its name here.

#include "storage/native_errors.h"

namespace vantorel::operations {

using NativeDispatchError = storage::NativeDispatchError;
using NativeDispatchFailure = storage::NativeDispatchFailure;

}  // namespace vantorel::operations
