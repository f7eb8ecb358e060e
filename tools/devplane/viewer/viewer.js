// The browser viewer: offers to the agent through devplane's viewer socket, shows the screen and
// sends pointer and key events as compact input frames ("t" names the kind; x and y are fractions
// of the picture). Pointer moves and scrolls go on "input-realtime" (unordered, no retransmits),
// everything else on "input-reliable". window.vt exposes the state for tests and benchmarks.
// The status line says why there is no picture yet: no agent connected to take the offer (the page
// offers again every 2 s), or the agent has the offer and its answer has not come.
(() => {
  'use strict';
  const NO_AGENT = 'no agent connected';
  const WAITING = "waiting for the agent's answer";
  const retryMs = 2000;
  // devplane refuses an offer that reaches no agent at once; one not refused within this went out.
  const relayedAfterMs = 1000;
  const video = document.getElementById('screen');
  const statusLine = document.getElementById('status');
  const vt = {
    state: 'connecting',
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
  pc.oniceconnectionstatechange = () => setState('ice ' + pc.iceConnectionState);

  const countFrame = (now) => {
    vt.frames += 1;
    if (vt.firstFrameAt === null) vt.firstFrameAt = performance.now();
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
        await pc.setRemoteDescription({ type: 'answer', sdp: data.payload.sdp });
        setState('answered');
      } else if (data.type === 'WEBRTC_ICE_CANDIDATE') {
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
      const local = await navigator.mediaDevices.getUserMedia({ video: true });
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
