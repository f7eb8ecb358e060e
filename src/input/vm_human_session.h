#pragma once
// The checks of the viewer-machine session and of its relay (TURN) configuration. Pure functions of
// the values, the relay host setting and the given time; they may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "input/native_human_input.h"
#include "protocol/input_payloads.h"

namespace vantorel::input {

// The checks here only ever fail with NativeHumanInputError::invalid.

// The three relay addresses accepted as a server's `urls`, in order, formed from the relay host.
std::vector<std::string> relayAddresses(std::string_view relayHost);

// `nowMs` is the current wall time in milliseconds since 1970 (a floating-point value, as the
// checks compare it with whole milliseconds).
core::Expected<void, NativeHumanInputError> validate(const protocol::NativeHumanRelayConfiguration& relay,
                                                     double nowMs, std::string_view relayHost);
core::Expected<void, NativeHumanInputError> validate(const protocol::VmHumanSession& session, double nowMs,
                                                     std::string_view relayHost);

// Whether `offered` may take over from `current`: a restart moves to a new relay attempt that names the
// one it replaces; a renewal keeps the attempt. Every failure is false.
bool continues(const protocol::VmHumanSession& offered, const protocol::VmHumanSession& current, bool restart,
               double nowMs, std::string_view relayHost);

}  // namespace vantorel::input
