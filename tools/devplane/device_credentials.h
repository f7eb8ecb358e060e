#pragma once
// Device credential endpoints of the local control plane:
//   control POST /native/device-credentials/challenge  {deviceId,purpose,publicKey}  -> {"challenge":{...}}
//   control POST /native/device-credentials/finish     {deviceId,nonce,signature}    -> {"credential":{...}}
// The bearer token names the owner ("sub") and the cloud project ("aud"). A challenge issues a
// one-time nonce (60 s); finish checks the ECDSA P-256 signature over the shared domain line and
// the nonce, enrols the key (a new key for the device raises the generation) or, for "connect",
// issues a one-time 43-character device proof valid for 30 s. Bodies and token claims are read
// strictly (json_body.h); the tables of nonces, keys and proofs are bounded (bounded.h). With a state
// file (state_file.h) the enrolled keys outlive the run.
// Fault switches:
//   deviceCredentials.challenge=F, deviceCredentials.finish=F   that answer misbehaves as F:
//     redirect           302 to /native/device-credentials/redirected (which logs when contacted)
//     status201          the proper answer with status 201
//     oversize           the proper answer padded to 4097 bytes
//     exact4096          the proper answer padded to exactly 4096 bytes (still valid)
//     extraKey           one key more in the inner object
//     expired            the nonce (challenge) or proof (finish of "connect") already expired
//     generationRange    generation 0
//     generationChanged  challenge: this pass runs one generation higher; finish: the answer
//                        names a generation other than its challenge's
//     array, notJson     a JSON list, or text that is not JSON
//   deviceCredentials.purpose=enroll|connect   limits the two switches above to that purpose

#include <QString>

namespace vantorel::devplane {

class DevplaneServer;

class DeviceCredentialIssuer {
public:
    virtual ~DeviceCredentialIssuer() = default;
    // True once for a proof issued to this owner and device that has not expired.
    virtual bool consumeDeviceProof(const QString& proof, const QString& ownerId, const QString& deviceId) = 0;
};

// Installs the routes; their state lives as long as the server.
DeviceCredentialIssuer& installDeviceCredentials(DevplaneServer& server);

}  // namespace vantorel::devplane
