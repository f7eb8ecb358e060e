// The browser side of bench_viewer_latency: devplane's viewer page watched frame by frame, and a
// stream the browser sends to itself in another page (the local stream). Every presented frame
// (requestVideoFrameCallback) is kept with its times (wall clock, ms since 1970) and the colour of
// a small square read from it through a canvas.
//   node viewer_latency_driver.mjs <tools folder> <browser>
// Commands come on standard input, one JSON object a line; each is answered with one JSON line:
//   {"cmd":"open","url":...,"sample":[fx,fy],"stripPlayoutDelay":bool,"fit":"window"|"natural"}
//                       -> {"phase":"ready",...}
//   {"cmd":"mark"}      -> {"phase":"marked"}: frames so far are dropped, the receiver's statistics noted
//   {"cmd":"collect"}   -> {"phase":"collected","frames":[...],"drawn":[...],"stats":{"before":..,"after":..}}
//   {"cmd":"click","x":fx,"y":fy} -> {"phase":"clicked","t":..,"ok":..}: a click sent on "input-reliable"
//   {"cmd":"local","mode":"sparse"|"busy","delays":[ms...],"width":..,"height":..,"patch":[fx,fy,fw,fh],
//    "sample":[fx,fy],"palette":[[r,g,b]...],"fit":...} -> {"phase":"local","changes":[...],"frames":[...],...}
// "fit": the picture scaled into the window with its proportions kept, as the viewer page shows it
// (the default), or "natural", at its own size.
//   {"cmd":"quit"}
// A frame is {"p": presented, "e": expected on the display, "r": last packet received, "rtp": RTP
// timestamp, "n": frames presented so far, "c": [r,g,b] of the square}. "drawn" lists what the
// page's animation frames draw of the video, each time the square's colour changes: {"t": when the
// drawing ran, "f": the animation frame's time, "c": [r,g,b]}. The two differ in what "presented" means: Chromium stamps
// a frame presented when its renderer makes it current, which with a playout delay of 0 is its
// arrival and otherwise the animation frame that picked it; an animation frame draws what is current.
// The browser is a seam: `browsers` below names how each one is started; a page is driven the same
// way in both (opened with a script that runs before the page's own, an expression evaluated, closed).
import readline from 'node:readline';

import { launchChromium } from '../tests/e2e/chromium_launch.mjs';
import { launchFirefox } from '../tests/e2e/firefox_driver.mjs';

const [toolsDir, browserName = 'chromium'] = process.argv.slice(2);

// Each browser as a playwright-core Browser, or what of one tests/e2e/firefox_driver.mjs offers.
// Firefox runs as it comes but for a fake camera granted without asking (the local stream's page
// asks for one, as Chromium's flags grant), and evaluations as long as the local stream's run.
const browsers = {
  chromium() {
    return launchChromium({ toolsDir });
  },
  firefox() {
    return launchFirefox({ prefs: { 'media.navigator.streams.fake': true, 'media.navigator.permission.disabled': true },
                           timeoutMs: 300000 });
  },
};

// A page in a context of its own, at Playwright's default size, with a script that runs before the
// page's own.
async function openPage(browser, url, initScript) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  await page.goto(url);
  return { run: (expression) => page.evaluate(expression), close: () => context.close() };
}

const PLAYOUT_DELAY_URI = 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay';

// Runs before the viewer's own script: its peer connections are kept for getStats, and with
// `strip` its offers go out without the playout-delay extension (as a browser that has none).
const initScript = (strip) => `(() => {
  const Native = window.RTCPeerConnection;
  window.__vtPeers = [];
  const strip = ${strip ? 'true' : 'false'};
  const Wrapped = function (...args) { const pc = new Native(...args); window.__vtPeers.push(pc); return pc; };
  Wrapped.prototype = Native.prototype;
  Object.setPrototypeOf(Wrapped, Native);
  window.RTCPeerConnection = Wrapped;
  if (strip) {
    const createOffer = Native.prototype.createOffer;
    Native.prototype.createOffer = async function (...args) {
      const offer = await createOffer.apply(this, args);
      const sdp = offer.sdp.split('\\r\\n').filter((l) => !l.includes('${PLAYOUT_DELAY_URI}')).join('\\r\\n');
      return { type: offer.type, sdp };
    };
  }
})();`;

// In the page: watches a video element's presented frames. Defined as text, evaluated in each page.
const observerSource = `function vtObserve(video, sample) {
  const origin = performance.timeOrigin;
  const wall = (t) => (typeof t === 'number' ? origin + t : null);
  const size = 8;
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const frames = [];
  // The square's average colour in the video's current picture.
  const read = () => {
    const w = video.videoWidth, h = video.videoHeight;
    if (!w || !h) return null;
    const sx = Math.max(0, Math.round(sample[0] * w) - size / 2);
    const sy = Math.max(0, Math.round(sample[1] * h) - size / 2);
    context.drawImage(video, sx, sy, size, size, 0, 0, size, size);
    const data = context.getImageData(0, 0, size, size).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < data.length; i += 4) { sum[0] += data[i]; sum[1] += data[i + 1]; sum[2] += data[i + 2]; }
    return sum.map((v) => Math.round(v / (size * size)));
  };
  const onFrame = (now, m) => {
    const colour = read();
    frames.push({ p: wall(m.presentationTime), e: wall(m.expectedDisplayTime), r: wall(m.receiveTime),
                  rtp: typeof m.rtpTimestamp === 'number' ? m.rtpTimestamp : null, n: m.presentedFrames, c: colour });
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  // What each animation frame draws of the video (as the page's next picture shows it): kept when
  // the colour changes, with the time the drawing ran and the animation frame's own time.
  const drawn = [];
  let last = null;
  const onAnimationFrame = (now) => {
    const colour = read();
    if (colour && (!last || colour.some((v, i) => Math.abs(v - last[i]) > 24))) {
      drawn.push({ t: wall(performance.now()), f: wall(now), c: colour });
      last = colour;
    }
    requestAnimationFrame(onAnimationFrame);
  };
  requestAnimationFrame(onAnimationFrame);
  return { take: () => ({ frames: frames.splice(0, frames.length), drawn: drawn.splice(0, drawn.length) }) };
}`;

// In the page: the receiver's figures for its video.
const statsSource = `async function vtInbound(pc) {
  if (!pc) return null;
  const report = await pc.getStats();
  for (const s of report.values()) {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') continue;
    const keep = ['ssrc', 'framesReceived', 'framesDecoded', 'framesDropped', 'jitterBufferDelay',
      'jitterBufferEmittedCount', 'jitterBufferTargetDelay', 'jitterBufferMinimumDelay', 'totalProcessingDelay',
      'totalDecodeTime', 'totalAssemblyTime', 'framesAssembledFromMultiplePackets', 'freezeCount',
      'totalFreezesDuration', 'nackCount', 'pliCount', 'firCount', 'packetsReceived', 'packetsLost',
      'decoderImplementation', 'framesPerSecond'];
    const out = {};
    for (const k of keep) if (s[k] !== undefined) out[k] = s[k];
    const codec = s.codecId && report.get(s.codecId);
    if (codec) out.codec = codec.mimeType;
    return out;
  }
  return null;
}`;

const viewerPeer = `(window.__vtPeers || []).find((pc) => pc.getReceivers().some((r) => r.track && r.track.kind === 'video'))`;

async function openViewer(browser, command) {
  const page = await openPage(browser, command.url, initScript(command.stripPlayoutDelay));
  const ready = await page.run(`(async () => {
    ${observerSource}
    ${statsSource}
    const video = document.getElementById('screen');
    // "natural": the picture at its own size, not scaled into the window (for comparison only).
    if (${JSON.stringify(command.fit)} === 'natural') video.style.cssText = 'flex:none;width:auto;object-fit:none';
    window.__vtObserver = vtObserve(video, ${JSON.stringify(command.sample)});
    const deadline = performance.now() + 30000;
    while (!(window.vt && window.vt.frames > 2 && video.videoWidth > 0)) {
      if (performance.now() > deadline) throw new Error('no picture within 30 s: ' + JSON.stringify(window.vt && window.vt.errors));
      await new Promise((r) => setTimeout(r, 20));
    }
    const pc = ${viewerPeer};
    const offered = pc && pc.localDescription ? pc.localDescription.sdp : '';
    const answer = pc && pc.remoteDescription ? pc.remoteDescription.sdp : '';
    const stats = await vtInbound(pc);
    return { width: video.videoWidth, height: video.videoHeight, ssrc: stats ? stats.ssrc : null,
             decoder: stats ? stats.decoderImplementation : null,
             offeredPlayoutDelay: offered.includes('${PLAYOUT_DELAY_URI}'),
             answerExtmaps: answer.split('\\r\\n').filter((l) => l.startsWith('a=extmap')),
             answerCodecs: answer.split('\\r\\n').filter((l) => l.startsWith('a=rtpmap')) };
  })()`);
  return { page, ready };
}

const statsNow = (page) => page.run(`(async () => { ${statsSource} return vtInbound(${viewerPeer}); })()`);

// In its own page: a canvas sent from one peer connection to another, its square changed after the
// delays given (and, busy, the rest of it repainted at 60 Hz), watched as the viewer's picture is.
const localSource = `async function vtLocal(o) {
  const origin = performance.timeOrigin;
  const wallNow = () => origin + performance.now();
  // The page as the viewer's: the picture fills the window, scaled with its proportions kept; the
  // canvas that makes it is not on the screen.
  document.body.style.cssText = 'margin:0;height:100vh;overflow:hidden;background:#111';
  const canvas = document.createElement('canvas');
  canvas.width = o.width;
  canvas.height = o.height;
  canvas.style.display = 'none';
  document.body.appendChild(canvas);
  const g = canvas.getContext('2d');
  const [px, py, pw, ph] = [o.patch[0] * o.width, o.patch[1] * o.height, o.patch[2] * o.width, o.patch[3] * o.height]
    .map(Math.round);
  let patchColour = 'rgb(128,128,128)';
  const paintPatch = () => { g.fillStyle = patchColour; g.fillRect(px, py, pw, ph); };
  let band = 0;
  const paintRest = () => {
    for (let b = 0; b < 16; ++b) {
      const shade = (b * 16 + band * 4) & 255;
      g.fillStyle = 'rgb(' + shade + ',' + (255 - shade) + ',' + ((shade * 3) & 255) + ')';
      g.fillRect(0, Math.floor(o.height * b / 16), o.width, Math.ceil(o.height / 16));
    }
    band += 1;
    paintPatch();
  };
  g.fillStyle = 'rgb(40,40,40)';
  g.fillRect(0, 0, o.width, o.height);
  paintPatch();
  try {  // no candidate is gathered without a granted capture device
    const local = await navigator.mediaDevices.getUserMedia({ video: true });
    local.getTracks().forEach((t) => t.stop());
  } catch (e) { /* gathers anyway on some versions */ }
  const sender = new RTCPeerConnection({ iceServers: [] });
  const viewer = new RTCPeerConnection({ iceServers: [] });
  sender.onicecandidate = (e) => { if (e.candidate) viewer.addIceCandidate(e.candidate).catch(() => {}); };
  viewer.onicecandidate = (e) => { if (e.candidate) sender.addIceCandidate(e.candidate).catch(() => {}); };
  const busy = o.mode === 'busy';
  const stream = canvas.captureStream(busy ? 30 : 0);
  const track = stream.getVideoTracks()[0];
  // A frame now: Chromium asks the track, Firefox the stream.
  const requestFrame = () => (track.requestFrame ? track.requestFrame() : stream.requestFrame());
  const rtpSender = sender.addTrack(track, stream);
  const transceiver = viewer.addTransceiver('video', { direction: 'recvonly' });
  const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264');
  if (h264.length && RTCRtpSender.getCapabilities('video').codecs.some((c) => c.mimeType.toLowerCase() === 'video/h264'))
    transceiver.setCodecPreferences(h264);
  const video = document.createElement('video');
  video.muted = true;
  if (o.fit !== 'natural') video.style.cssText = 'width:100%;height:100%;display:block;object-fit:contain;background:#000';
  document.body.appendChild(video);
  viewer.ontrack = (e) => { video.srcObject = e.streams[0] || new MediaStream([e.track]); video.play().catch(() => {}); };
  await viewer.setLocalDescription(await viewer.createOffer());
  await sender.setRemoteDescription(viewer.localDescription);
  await sender.setLocalDescription(await sender.createAnswer());
  await viewer.setRemoteDescription(sender.localDescription);
  const parameters = rtpSender.getParameters();
  for (const e of parameters.encodings || []) { e.maxBitrate = 6000000; e.maxFramerate = 30; }
  parameters.degradationPreference = 'maintain-resolution';
  await rtpSender.setParameters(parameters).catch(() => {});
  const observer = vtObserve(video, o.sample);
  let painter = null;
  const started = performance.now();
  if (busy) {
    let k = 0;
    const tick = () => {
      paintRest();
      k += 1;
      painter = setTimeout(tick, Math.max(0, started + k * 1000 / 60 - performance.now()));
    };
    tick();
  } else {
    // A frame a second while still, as the agent sends; the first one now. A canvas gives a frame
    // only when drawn on.
    const again = () => { requestFrame(); paintPatch(); painter = setTimeout(again, 1000); };
    again();
  }
  const deadline = performance.now() + 20000;
  while (!(video.videoWidth > 0)) {
    if (performance.now() > deadline) throw new Error('the local stream showed no picture');
    await new Promise((r) => setTimeout(r, 20));
  }
  await new Promise((r) => setTimeout(r, 1500));
  observer.take();
  const before = await vtInbound(viewer);
  const changes = [];
  let at = performance.now();
  for (let i = 0; i < o.delays.length; ++i) {
    at += o.delays[i];
    await new Promise((r) => setTimeout(r, Math.max(0, at - performance.now())));
    const k = i % o.palette.length;
    patchColour = 'rgb(' + o.palette[k].join(',') + ')';
    if (!busy) requestFrame();
    const t = wallNow();
    paintPatch();
    changes.push({ t, k });
  }
  await new Promise((r) => setTimeout(r, 800));
  clearTimeout(painter);
  const after = await vtInbound(viewer);
  const taken = observer.take();
  sender.close();
  viewer.close();
  return { changes, ...taken, stats: { before, after }, ssrc: after ? after.ssrc : null };
}`;

async function main() {
  const start = browsers[browserName];
  if (!start) throw new Error('unknown browser ' + browserName);
  const browser = await start();
  const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
  let viewer = null;
  let before = null;
  let localPage = null;
  try {
    for await (const line of readline.createInterface({ input: process.stdin })) {
      if (!line.trim()) continue;
      const command = JSON.parse(line);
      if (command.cmd === 'quit') break;
      try {
        await answer(command);
      } catch (error) {
        say({ error: String((error && error.message) || error) });
      }
    }
  } finally {
    await browser.close();
  }

  async function answer(command) {
    if (command.cmd === 'open') {
      viewer = await openViewer(browser, command);
      say({ phase: 'ready', ...viewer.ready });
    } else if (command.cmd === 'mark') {
      await viewer.page.run('window.__vtObserver.take().frames.length');
      before = await statsNow(viewer.page);
      say({ phase: 'marked' });
    } else if (command.cmd === 'collect') {
      const taken = await viewer.page.run('window.__vtObserver.take()');
      const after = await statsNow(viewer.page);
      say({ phase: 'collected', ...taken, stats: { before, after } });
    } else if (command.cmd === 'click') {
      const sent = await viewer.page.run(`(() => {
        const t = performance.timeOrigin + performance.now();
        const ok = window.vt.sendReliable({ t: 'cl', x: ${Number(command.x)}, y: ${Number(command.y)}, b: 'left', c: 1 });
        return { t, ok };
      })()`);
      say({ phase: 'clicked', ...sent });
    } else if (command.cmd === 'local') {
      const origin = new URL(command.url).origin;
      if (!localPage) localPage = await openPage(browser, origin + '/__devplane/health', null);
      const result = await localPage.run(`(async () => { ${observerSource} ${statsSource} ${localSource}
        return vtLocal(${JSON.stringify(command)}); })()`);
      say({ phase: 'local', ...result });
    }
  }
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String((error && error.message) || error) }) + '\n');
  process.exit(1);
});
