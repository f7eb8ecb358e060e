#include "operations/native_typed_operation_ref.h"

#include "core/failure.h"
#include "operations/native_dispatch_error.h"

namespace vantorel::operations {

bool NativeTypedOperationRef::equalsDecoded(std::string_view action, std::string_view parametersJson) const {
    auto decoded = NativeTypedOperation::decode(action, parametersJson);
    if (!decoded) {
        if (decoded.error() == NativeParametersError::invalidArguments) {
            throw NativeDispatchFailure(NativeDispatchError::invalidArguments);
        }
        throw core::NativeFailure<NativeParametersError>(decoded.error());
    }
    return *decoded == operation_;
}

}  // namespace vantorel::operations
