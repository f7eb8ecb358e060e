#pragma once
// Stand-in of the cloud document service (REST interface version 1) on the control port.
//
//   GET   /v1/projects/<project>/databases/(default)/documents/<collection>/<docId>
//         ?mask.fieldPaths=F (repeatable)                -> 200 document, 404 NOT_FOUND when missing
//   PATCH /v1/projects/<project>/databases/(default)/documents/<collection>/<docId>
//         ?updateMask.fieldPaths=F (repeatable)  only those fields change: set from the body, or
//                                                deleted when the body lacks them; body fields
//                                                outside the mask are ignored. Without a mask the
//                                                fields are replaced. A missing document is created.
//         &mask.fieldPaths=F (repeatable)        the answer carries only those fields
//         &currentDocument.updateTime=T          400 FAILED_PRECONDITION unless the stored updateTime is T
//         &currentDocument.exists=true|false     400 FAILED_PRECONDITION unless the document does / does not exist
//         body {"fields": {...}}                 -> 200 the stored document
// Collections: "devices", "users", "deviceHandoffs" and "onboardingHandoffs"; others are 404.
// Path segments may be percent-encoded ("%28default%29" is "(default)"). Field paths are top-level
// field names.
//
// Document form: {"name": "projects/P/databases/(default)/documents/C/D", "fields": {name: typed
// value}, "createTime": T, "updateTime": T}. A typed value is an object with exactly one member
// whose name ends in "Value" ({"stringValue": "x"}, {"timestampValue": "..."}, {"nullValue": null}).
// Times are RFC 3339 in UTC with microseconds ("2026-12-16T12:00:00.123456Z"); every write gives a
// later updateTime than any before it.
//
// Every request needs "Authorization: Bearer <identity token issued by this devplane>" (401
// UNAUTHENTICATED otherwise); the project in the path must be devplane's (403 PERMISSION_DENIED),
// and users/<uid> only to the owner <uid> (403). Errors answer
// {"error": {"code": N, "message": "...", "status": "NOT_FOUND"}}. A malformed request (body not one
// strictly read JSON object, bad typed value, a precondition or mask parameter given wrongly) is
// 400 INVALID_ARGUMENT.
//
// Test routes (control port, no bearer):
//   GET /__devplane/documents?path=<collection>/<docId>  -> 200 the stored document, or 404
//   PUT /__devplane/documents?path=<collection>/<docId>  body = document JSON ("fields", and
//       optionally "createTime" / "updateTime" to store exactly those) -> 200 the stored document
// Fault switches:
//   documents.patchStatus=N      PATCHes answer status N (400-599) with an error body; nothing is stored
//   documents.echoAlias=TEXT     a PATCH of devices/* answers fields.alias = {"stringValue": TEXT}
//                                instead of what was stored
//   documents.oversize=devices   GET answers of devices/* are padded with spaces to 8,193 bytes
// At most kMaxIssued (bounded.h) documents are kept; with a state file (state_file.h) they outlive
// the run.

namespace vantorel::devplane {

class DevplaneServer;
class IdentityTokens;

// Installs the routes above; their state lives as long as the server.
void installDocuments(DevplaneServer& server, const IdentityTokens& tokens);

}  // namespace vantorel::devplane
