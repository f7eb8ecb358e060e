#pragma once
// The per-connection objects of the lease-bound viewer's path, as signalling names them: the
// bindings, the peer gate, the bind transport, protected frames, the input driver slot and the
// desktop commands' controller (all from input), and protected capture's errors (from media).

#include "input/native_human_desktop.h"
#include "input/native_human_input.h"
#include "input/native_human_input_driver.h"
#include "input/native_human_input_packet.h"
#include "input/native_human_input_transport.h"
#include "input/native_human_peer_gate.h"
#include "media/native_human_capture.h"

namespace vantorel::signaling {

using input::NativeHumanDesktopController;
using input::NativeHumanDesktopOutcome;
using input::NativeHumanDesktopResult;
using input::NativeHumanInputBindings;
using input::NativeHumanInputDriver;
using input::NativeHumanInputError;
using input::NativeHumanInputFailure;
using input::NativeHumanInputFrameAck;
using input::NativeHumanInputPacket;
using input::NativeHumanInputReference;
using input::NativeHumanInputTransport;
using input::NativeHumanPeerGate;
using media::NativeHumanCaptureError;
using media::NativeHumanCaptureFailure;
using protocol::NativeHumanPeerContext;

}  // namespace vantorel::signaling
