#pragma once
// Declares that a record type has a field table (see core/record.h). Light enough for any header.
//
//   struct Watermark { int64_t generation = 0; std::string claimId; };
//   VT_RECORD(Watermark);
//
// and, in the area's source file, the one table that drives both reading and writing:
//
//   VT_RECORD_TABLE(Watermark, VT_FIELD(Watermark, generation), VT_FIELD(Watermark, claimId));

namespace vantorel::core {

template <typename R>
struct RecordTag {};

template <typename R>
class RecordTable;

}  // namespace vantorel::core

// Declared in the record's namespace, so the codecs find it by argument-dependent lookup.
#define VT_RECORD(Type) \
    const ::vantorel::core::RecordTable<Type>& recordTable(::vantorel::core::RecordTag<Type>)
