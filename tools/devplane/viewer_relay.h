#pragma once
// The browser viewer of the local control plane:
//   GET /viewer (web port)       the viewer page (viewer/viewer.html), plain HTML and JavaScript; it
//                                shows the agent's screen in a <video> element and sends pointer and
//                                key events on the data channels "input-realtime" (unordered, no
//                                retransmits) and "input-reliable".
//   GET /<session id> (web port) the same page, for a session an agent holds now (the link the agent
//                                gives); for any other single segment, 404 with a page that says
//                                the link is an old one and where the agent's current link is.
//   GET / (web port)             a page that says what devplane is and where the viewer is.
//   GET /viewer.js (web port)    its script.
//   WebSocket /viewer-ws (signalling port)
//     - Origin: only the web application's origin, as on "/ws"; others are closed with 1008
//       ("viewer refused origin <origin>").
//     - From the page: {"type":"WEBRTC_OFFER"|"WEBRTC_ICE_CANDIDATE","payload":{...}}, read strictly.
//       Each goes to every registered agent socket as an envelope of source role "browser" with
//       that socket's session id, a fresh timestamp and request id, and the payload as sent.
//       Anything else, or no registered agent, answers {"type":"VIEWER_ERROR","payload":{"reason":<kind>}}.
//     - To the page: every "WEBRTC_ANSWER" and "WEBRTC_ICE_CANDIDATE" an agent sends on "/ws", as
//       {"type":<type>,"payload":<payload>}.
//     - Once an answer reached at least one page, devplane (as the control plane) sends "START_STREAM"
//       with an empty payload to the agent that answered; the page itself may not send it.
//   Session descriptions and candidates carry ICE credentials: the log names kinds and sizes only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QWebSocket;
class QHttpServerResponse;

namespace vantorel::devplane {

class DevplaneServer;

class ViewerRelay final : public QObject {
public:
    // Builds the relayed envelope for one agent session and sends it; answers how many agents got it.
    using ToAgents = std::function<int(const std::function<QString(const QString& sessionId)>& envelope)>;

    // Whether a registered agent holds the session of that id now.
    using HoldsSession = std::function<bool(const QString& sessionId)>;
    // Whether a registered agent holds any session now.
    using HoldsAny = std::function<bool()>;

    ViewerRelay(DevplaneServer& server, ToAgents toAgents, HoldsSession holdsSession, HoldsAny holdsAny);
    ~ViewerRelay() override;

    // A WebSocket opened on "/viewer-ws"; ours from now on.
    void adopt(QWebSocket* socket);
    // Sends one text to the agent socket a message came from.
    using ToAgent = std::function<void(const QString& text)>;

    // A text message an agent of session `sessionId` sent on "/ws" after its registration; `reply`
    // reaches that agent.
    void fromAgent(const QString& text, const QString& sessionId, const ToAgent& reply);

private:
    void fromViewer(QWebSocket* socket, const QString& text);
    void refuse(QWebSocket* socket, const char* reason);
    QHttpServerResponse page() const;

    DevplaneServer& server_;
    ToAgents toAgents_;
    HoldsSession holdsSession_;
    HoldsAny holdsAny_;
    std::vector<QPointer<QWebSocket>> viewers_;
};

}  // namespace vantorel::devplane
