// The browser viewer: offers to the agent through devplane's viewer socket, shows the screen and
// sends pointer and key events as compact input frames ("t" names the kind; x and y are fractions
// of the picture). Pointer moves and scrolls go on "input-realtime" (unordered, no retransmits),
// everything else on "input-reliable". window.vt exposes the state for tests and benchmarks.
// The status line says what the page waits for while there is no picture: devplane, an agent to
// take the offer (the page offers again every 2 s), the agent's answer, a network path to the
// agent (ICE), the first picture; and, when ICE finds no path, why, in words a person can act on.
(() => {
  'use strict';
  const CONNECTING = 'connecting to devplane';
  const NO_AGENT = 'no agent connected';
  const WAITING = "waiting for the agent's answer";
  const CAMERA = "waiting for this browser's camera prompt: allow or block it (no picture is taken; " +
    'allowed, the browser offers all its addresses)';
  const CHECKING = 'waiting for a network path to the agent';
  const NO_PICTURE = "connected; waiting for the agent's picture";
  const SHOWING = "showing the agent's screen";
  const NO_PATH = 'no network path between this browser and the agent: ';
  // Browsers keep loopback out of WebRTC unless told otherwise (Firefox always does), and a page
  // not let use a camera gets only the address the default route leaves from.
  const ONLY_LOOPBACK = 'this browser has no address to offer (it keeps loopback out of WebRTC and offers only ' +
    'the address its default route leaves from); give this machine a network interface with an address and a ' +
    'default route (see the README, "Run")';
  const AGENT_LOOPBACK = 'the agent offers only loopback addresses, which this browser does not use for WebRTC; ' +
    'give the agent\'s machine a network interface with an address (see the README, "Run")';
  const NO_ANSWER = (addresses) => `the agent's addresses (${addresses}) did not answer this browser's checks; ` +
    'a firewall may be dropping UDP between them';
  const LOST = 'the network path to the agent was lost; reload the page to connect again';
  const INTERRUPTED = 'the network path to the agent was interrupted; waiting for it to come back';
  const retryMs = 2000;
  // devplane refuses an offer that reaches no agent at once; one not refused within this went out.
  const relayedAfterMs = 1000;
  const video = document.getElementById('screen');
  const statusLine = document.getElementById('status');
  const vt = {
    state: CONNECTING,
    offerSentAt: null,
    firstFrameAt: null,
    frames: 0,
    dataChannels: {},
    errors: [],
    sendRealtime: (frame) => send(realtime, frame),
    sendReliable: (frame) => send(reliable, frame),
  };
  window.vt = vt;

  const setState = (state) => {
    vt.state = state;
    statusLine.textContent = state;
  };

  const socket = new WebSocket(window.VT_VIEWER_WS);
  const pc = new RTCPeerConnection({ iceServers: [] });
  const realtime = pc.createDataChannel('input-realtime', { ordered: false, maxRetransmits: 0 });
  const reliable = pc.createDataChannel('input-reliable');
  for (const channel of [realtime, reliable]) {
    channel.onopen = () => { vt.dataChannels[channel.label] = { ordered: channel.ordered, open: true }; };
    channel.onclose = () => { vt.dataChannels[channel.label] = { ordered: channel.ordered, open: false }; };
  }
  pc.ondatachannel = (event) => {
    const channel = event.channel;
    vt.dataChannels[channel.label] = { ordered: channel.ordered, open: channel.readyState === 'open' };
    channel.onopen = () => { vt.dataChannels[channel.label].open = true; };
    if (channel.label === 'data-transfer') {
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (message) => receiveFrame(message.data);
    }
  };

  // Frames on "data-transfer" (a 12-byte big-endian header: type, last, index, total, tag), sorted
  // by type and tag into vt.transfers (the latest object of each; vt.completed lists those whose
  // last frame came, in order): count, last flags, bytes, the times of the first and last
  // frame and, once the frame marked last arrived, the SHA-256 of the payload. The content itself
  // stays out of window.vt.
  vt.transfers = {};
  vt.completed = [];
  const payloads = new Map();
  function receiveFrame(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength < 12) return;
    const header = new DataView(data, 0, 12);
    const type = header.getUint8(0);
    const last = header.getUint8(1) === 1;
    const index = header.getUint16(2);
    const total = header.getUint16(4);
    const tag = header.getUint32(6);
    const key = type + ':' + tag;
    const now = performance.now();
    let entry = vt.transfers[key];
    if (!entry || entry.closed) {
      entry = { type, tag, count: 0, lastFlags: 0, bytes: 0, total, firstAt: now, lastAt: now, lastIndex: -1,
                inOrder: true, closed: false, done: false, sha256: null };
      vt.transfers[key] = entry;
      payloads.set(key, []);
    }
    entry.count += 1;
    entry.bytes += data.byteLength - 12;
    entry.lastAt = now;
    if (index !== entry.lastIndex + 1) entry.inOrder = false;
    entry.lastIndex = index;
    payloads.get(key).push(new Uint8Array(data, 12));
    if (!last) return;
    entry.lastFlags += 1;
    entry.closed = true;
    vt.completed.push(entry);
    const parts = payloads.get(key);
    payloads.delete(key);
    const whole = new Uint8Array(entry.bytes);
    let at = 0;
    for (const part of parts) { whole.set(part, at); at += part.byteLength; }
    crypto.subtle.digest('SHA-256', whole).then((digest) => {
      entry.sha256 = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
      entry.done = true;
    });
  }
  // The viewer's compact screenshot request.
  vt.requestScreenshot = (rid) => send(reliable, { t: 'ss', rid });
  const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  // "?codec=VP8" (or H264) offers that video codec only.
  const onlyCodec = new URLSearchParams(location.search).get('codec');
  if (onlyCodec && RTCRtpReceiver.getCapabilities) {
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => c.mimeType.toLowerCase() === 'video/' + onlyCodec.toLowerCase());
    if (codecs.length) transceiver.setCodecPreferences(codecs);
  }
  pc.ontrack = (event) => {
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    video.play().catch(() => {});
  };

  // What ICE has to work with: this browser's own candidates and the agent's addresses.
  const ice = { localCandidates: 0, gathered: false, agentAddresses: new Set(), connected: false };
  vt.ice = ice;
  // The candidate pair ICE chose: the agent's address and port and the protocol (null before one is).
  vt.path = async () => {
    const stats = await pc.getStats();
    let pair = null;
    stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
    stats.forEach((s) => { if (!pair && s.type === 'candidate-pair' && s.selected) pair = s; });
    const agent = pair && stats.get(pair.remoteCandidateId);
    return agent ? { address: agent.address ?? agent.ip, port: agent.port, protocol: agent.protocol } : null;
  };
  const isLoopback = (address) => /^127\./.test(address) || address === '::1' || address === 'localhost';
  const addAgentCandidate = (line) => {
    const address = line.replace(/^a=/, '').split(' ')[4];
    if (address) ice.agentAddresses.add(address);
  };
  // Why ICE found no path: this browser has no candidate of its own, the agent offers only
  // loopback, or the checks between them went unanswered.
  const noPathReason = () => {
    if (ice.localCandidates === 0) return ONLY_LOOPBACK;
    const agent = [...ice.agentAddresses];
    if (agent.length > 0 && agent.every(isLoopback)) return AGENT_LOOPBACK;
    return NO_ANSWER(agent.join(', ') || 'none offered');
  };
  // Without a candidate of its own the browser can never pair. That is said once its gathering
  // ended with none, or when none came within this of the answer: Chromium with no address but
  // loopback never ends its gathering, and its ICE never fails.
  const candidatesDueMs = 2000;
  const checkPath = (due) => {
    if (answered && !ice.connected && ice.localCandidates === 0 && (ice.gathered || due)) {
      setState(NO_PATH + ONLY_LOOPBACK);
    }
  };
  pc.onicegatheringstatechange = () => {
    if (pc.iceGatheringState !== 'complete') return;
    ice.gathered = true;
    checkPath(false);
  };
  pc.oniceconnectionstatechange = () => {
    const state = pc.iceConnectionState;
    if (state === 'checking' && !ice.connected) setState(CHECKING);
    else if (state === 'connected' || state === 'completed') {
      if (!ice.connected) setState(vt.firstFrameAt === null ? NO_PICTURE : SHOWING);
      else if (vt.state === INTERRUPTED) setState(SHOWING);
      ice.connected = true;
    } else if (state === 'disconnected' && ice.connected) setState(INTERRUPTED);
    else if (state === 'failed') setState(ice.connected ? LOST : NO_PATH + noPathReason());
  };

  const countFrame = (now) => {
    vt.frames += 1;
    if (vt.firstFrameAt === null) {
      vt.firstFrameAt = performance.now();
      if (ice.connected) setState(SHOWING);
    }
    video.requestVideoFrameCallback(countFrame);
  };
  video.requestVideoFrameCallback(countFrame);

  function send(channel, frame) {
    if (channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(frame));
    return true;
  }

  const message = (type, payload) => JSON.stringify({ type, payload });

  pc.onicecandidate = (event) => {
    if (!event.candidate || !event.candidate.candidate) return;
    ice.localCandidates += 1;
    const c = event.candidate;
    const payload = { candidate: c.candidate };
    if (c.sdpMid !== null) payload.sdpMid = c.sdpMid;
    if (c.sdpMLineIndex !== null) payload.sdpMLineIndex = c.sdpMLineIndex;
    socket.send(message('WEBRTC_ICE_CANDIDATE', payload));
  };

  socket.onmessage = async (event) => {
    let data;
    try { data = JSON.parse(event.data); } catch (e) { return; }
    try {
      if (data.type === 'WEBRTC_ANSWER') {
        answered = true;
        clearTimeout(relayedTimer);
        clearTimeout(retryTimer);
        data.payload.sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:')).forEach(addAgentCandidate);
        await pc.setRemoteDescription({ type: 'answer', sdp: data.payload.sdp });
        if (!ice.connected && pc.iceConnectionState !== 'failed') setState(CHECKING);
        checkPath(false);
        setTimeout(() => checkPath(true), candidatesDueMs);
      } else if (data.type === 'WEBRTC_ICE_CANDIDATE') {
        addAgentCandidate(data.payload.candidate);
        await pc.addIceCandidate({
          candidate: data.payload.candidate,
          sdpMid: data.payload.sdpMid ?? null,
          sdpMLineIndex: data.payload.sdpMLineIndex ?? 0,
        });
      } else if (data.type === 'VIEWER_ERROR') {
        vt.errors.push(data.payload.reason);
        if (data.payload.reason === 'no-agent' && !answered) {
          clearTimeout(relayedTimer);
          setState(NO_AGENT);
          clearTimeout(retryTimer);
          retryTimer = setTimeout(sendOffer, retryMs);
        }
      }
    } catch (e) {
      vt.errors.push(String(e));
    }
  };

  let answered = false;
  let relayedTimer = null;
  let retryTimer = null;
  function sendOffer() {
    if (answered || socket.readyState !== WebSocket.OPEN) return;
    vt.offerSentAt = performance.now();
    socket.send(message('WEBRTC_OFFER', { sdp: pc.localDescription.sdp }));
    clearTimeout(relayedTimer);
    relayedTimer = setTimeout(() => { if (!answered) setState(WAITING); }, relayedAfterMs);
  }

  async function offer() {
    // Chromium gathers no candidate without a granted capture device.
    try {
      // A browser with no camera says no at once; one with a camera may ask the person first.
      const asked = setTimeout(() => { if (vt.state === CONNECTING) setState(CAMERA); }, 500);
      const local = await navigator.mediaDevices.getUserMedia({ video: true }).finally(() => clearTimeout(asked));
      local.getTracks().forEach((track) => track.stop());
    } catch (e) { /* a viewer without a camera still offers */ }
    const description = await pc.createOffer();
    await pc.setLocalDescription(description);
    sendOffer();
  }
  socket.onopen = () => offer().catch((e) => vt.errors.push(String(e)));
  socket.onclose = () => {
    clearTimeout(relayedTimer);
    clearTimeout(retryTimer);
    setState('signalling closed');
  };

  // Input: fractions of the picture, clamped to it. The picture is scaled into the element with its
  // proportions kept, so it may have bars at two sides; those are not part of it.
  const point = (event) => {
    const box = video.getBoundingClientRect();
    let left = box.left;
    let top = box.top;
    let width = box.width;
    let height = box.height;
    if (video.videoWidth > 0 && video.videoHeight > 0) {
      const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
      width = video.videoWidth * scale;
      height = video.videoHeight * scale;
      left += (box.width - width) / 2;
      top += (box.height - height) / 2;
    }
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return { x: clamp((event.clientX - left) / width), y: clamp((event.clientY - top) / height) };
  };
  const buttonName = (event) => ['left', 'middle', 'right'][event.button] || 'left';
  video.addEventListener('pointermove', (event) => { const p = point(event); send(realtime, { t: 'mm', x: p.x, y: p.y }); });
  video.addEventListener('pointerdown', (event) => { const p = point(event); send(reliable, { t: 'md', x: p.x, y: p.y, b: buttonName(event) }); });
  video.addEventListener('pointerup', (event) => { const p = point(event); send(reliable, { t: 'mu', x: p.x, y: p.y, b: buttonName(event) }); });
  video.addEventListener('wheel', (event) => {
    event.preventDefault();
    send(realtime, { t: 'sc', dx: Math.max(-32768, Math.min(32768, event.deltaX)), dy: Math.max(-32768, Math.min(32768, event.deltaY)) });
  }, { passive: false });
  video.addEventListener('contextmenu', (event) => event.preventDefault());
  video.addEventListener('keydown', (event) => {
    event.preventDefault();
    const modifiers = [];
    if (event.metaKey) modifiers.push('meta');
    if (event.ctrlKey) modifiers.push('control');
    if (event.altKey) modifiers.push('alt');
    if (event.shiftKey) modifiers.push('shift');
    if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
      send(reliable, { t: 'tx', v: event.key });
    } else {
      send(reliable, { t: 'ky', k: event.key, m: modifiers });
    }
  });
})();
