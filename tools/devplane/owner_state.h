#pragma once
// Stand-in of the control plane's owner endpoints that the agent's coding-agent integrations call,
// on the control port (and its TLS port, devplane_server.h):
//
//   GET  /owner/state                                   -> 200 the owner's state as seeded, else
//                                                          {"devices":[],"connections":[]}
//   GET  /owner/devices/<id>/hook-status?setupId=S       -> 200 {"lastSignals":{...}} of that device
//                                                          and setup (S compared in lower case)
//   POST /owner/devices/<id>/antigravity-hook            body {"setupId","eventId","occurredAt",
//        "conversationId","event"} (strings, setupId a UUID; "executionNum" an integer and
//        "terminationReason" a string when present) -> 204, and the setup's "antigravity" signal
//        becomes the time received (RFC 3339, three fractional digits, UTC); 400 for another body
//
// Each needs "Authorization: Bearer <identity token issued by this devplane>" (401 otherwise); the
// owner is the token's.
//
// Test routes (no bearer):
//   PUT /__devplane/owner/state?uid=U                   body: the state GET /owner/state answers U
//   PUT /__devplane/owner/hook-status?uid=U&deviceId=D&setupId=S
//                                                       body: the hook status answered for them
//   GET /__devplane/owner/antigravity-hooks             -> {"hooks":[{"uid","deviceId","status","report"}]}
//                                                          every post received, in order
// Seeded bodies must be one strictly read JSON object (400 otherwise).
// Fault switches:
//   owner.status=N           the two GETs answer status N (a 3xx with a Location), body empty
//   owner.stateBytes=N       the owner state's answer is padded with spaces to N bytes
//   owner.hookStatusBytes=N  the hook status's answer is padded with spaces to N bytes
//   antigravity.status=N     posts answer status N (still listed; no signal is set)
// At most kMaxIssued (bounded.h) states, statuses and posts are kept.

namespace vantorel::devplane {

class DevplaneServer;
class IdentityTokens;

// Installs the routes above; their state lives as long as the server.
void installOwnerState(DevplaneServer& server, const IdentityTokens& tokens);

}  // namespace vantorel::devplane
