#pragma once
// The supervised job record lives with the authority store that keeps it; this is its name here.

#include "authority/native_supervised_job_record.h"

namespace vantorel::operations {

using authority::NativeSupervisedJobPage;
using authority::NativeSupervisedJobRecord;
using authority::parseJobStatus;
using authority::toString;

}  // namespace vantorel::operations
