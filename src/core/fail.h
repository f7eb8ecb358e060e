#pragma once

#include "core/failure.h"

namespace vantorel::core {

// Throws the failure that carries `error`: the one thrower the areas' sources share instead of each
// defining its own beside the others of its unit.
template <typename E>
[[noreturn]] void fail(E error) {
    throw NativeFailure<E>(error);
}

}  // namespace vantorel::core
