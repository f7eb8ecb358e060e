#pragma once
// Declares the JSON coding pair of a record: to_json writes it, from_json reads it strictly and throws
// DecodeFailure (protocol/decode_error.h) when a required key is missing or null, a value has the wrong
// JSON type, or an enumeration value is outside its set.

#include <nlohmann/json_fwd.hpp>

#include "protocol/decode_error.h"

#define VT_PROTOCOL_CODEC(Type)                        \
    void to_json(nlohmann::json& j, const Type& v);    \
    void from_json(const nlohmann::json& j, Type& v)
