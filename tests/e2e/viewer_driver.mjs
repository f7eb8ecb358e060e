// Drives a headless browser as the viewer: opens devplane's viewer page, waits for the agent's
// picture, reads its size and colours, and sends input frames on the two input channels.
//   node viewer_driver.mjs <tools folder> <browser> <viewer URL> <mode> [runs] [stock]
// <browser> is Chromium (driven by playwright-core) or Firefox ESR (a path whose name says
// "firefox"; driven through firefox_driver.mjs). Chromium gets the test flags that allow loopback
// candidates and grant a fake camera, unless "stock" follows: then it runs as a person has it,
// and so does Firefox always (neither ever pairs over loopback then).
// mode "e2e": one session; prints one JSON line with what the page saw.
// mode "bench": <runs> fresh pages; prints one JSON line with the offer-to-first-frame times (ms).
// mode "hold": one page kept open for <runs> seconds once the picture shows; prints the frames decoded
// and the wall-clock times (ms since 1970) the hold began and ended.
// mode "loopback": the baseline of "bench" with no agent: <runs> fresh pages on the viewer's origin,
// each sending a changing 1440x810 canvas from one peer connection to another in the same page (the
// receiving one offers, as the viewer does); prints the offer-to-first-frame times (ms).
// mode "person": one session as a person has it: the page in a window as wide as the picture (so
// one CSS pixel shows one pixel of the picture); prints what it saw, the agent's end of the
// candidate pair in use, the picture's box, and the viewport point it clicked (the first pixel of the fourth bar, on the picture's 200th row) before
// typing "Hi there" and Enter there.
// mode "no-path": one page; prints {"status": ..., "ms": ...} once its status says that no network
// path leads to the agent (ms from the page's start).
// mode "status": the page in an 800×600 window before any agent is connected; prints a line
// {"phase": "no-agent", "layout": ...} once it says so, then {"phase": "waiting", ...} once it says
// the agent has its offer (the test connects an agent after the first line).
// mode "transfer": one page; prints {"phase": "ready"} once its data channels are open, then a line
// {"phase": "frames", "transfers": ..., "completed": ...} whenever what arrived on "data-transfer"
// changed. Reads commands on standard input, one a line: "ss <rid>" asks for a screenshot on
// "input-reliable"; "loop <bytes>" sends that many bytes over a data channel between two peer
// connections in the page and prints {"phase": "loop", "bytes": ..., "ms": ...}; "quit" ends.
// Prints {"error": ...} and exits 1 when something fails.
import path from 'node:path';
import readline from 'node:readline';

import { launchChromium } from './chromium_launch.mjs';
import { launchFirefox } from './firefox_driver.mjs';

const [toolsDir, browserPath, viewerUrl, mode = 'e2e', runsText = '10', stockText = ''] = process.argv.slice(2);
const firefox = path.basename(browserPath).includes('firefox');
const stock = firefox || stockText === 'stock';

async function launch() {
  if (firefox) return launchFirefox({ executablePath: browserPath });
  return launchChromium({ toolsDir, executablePath: browserPath, testFlags: !stock });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function openViewer(context) {
  const page = await context.newPage();
  await page.goto(viewerUrl);
  return page;
}

// Waits until the video shows decoded frames; the time is measured by the page itself. Without
// a picture in time, the error says what the page's status line said.
async function waitForPicture(page, timeoutMs) {
  try {
    await page.waitForFunction(() => window.vt && window.vt.frames > 2 &&
                                     document.getElementById('screen').videoWidth > 0,
                               null, { timeout: timeoutMs, polling: 20 });
  } catch (e) {
    const status = await page.evaluate(() => document.getElementById('status').textContent).catch(() => '?');
    throw new Error(`${e.message} (the page said: "${status}")`);
  }
}

// The average colour of a small square around each sample point (fractions of the picture).
async function sampleColours(page, points) {
  return page.evaluate((points) => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(video, 0, 0);
    return points.map(([fx, fy]) => {
      const x = Math.floor(fx * canvas.width) - 2;
      const y = Math.floor(fy * canvas.height) - 2;
      const data = context.getImageData(x, y, 5, 5).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < data.length; i += 4) { sum[0] += data[i]; sum[1] += data[i + 1]; sum[2] += data[i + 2]; }
      return sum.map((v) => Math.round(v / (data.length / 4)));
    });
  }, points);
}

async function e2e(browser) {
  const context = await browser.newContext();
  const page = await openViewer(context);
  await waitForPicture(page, 20000);
  const seen = await page.evaluate(() => ({
    width: document.getElementById('screen').videoWidth,
    height: document.getElementById('screen').videoHeight,
    offerToFirstFrameMs: window.vt.firstFrameAt - window.vt.offerSentAt,
    errors: window.vt.errors,
  }));
  // Seven bars across the upper two thirds of the picture.
  const points = [0, 1, 2, 3, 4, 5, 6].map((i) => [(i + 0.5) / 7, 0.3]);
  seen.colours = await sampleColours(page, points);
  await page.waitForFunction(() => window.vt.dataChannels['input-reliable']?.open &&
                                   window.vt.dataChannels['input-realtime']?.open &&
                                   window.vt.dataChannels['data-transfer'], null, { timeout: 5000 });
  seen.dataChannels = await page.evaluate(() => window.vt.dataChannels);
  seen.sentReliable = await page.evaluate(() => window.vt.sendReliable({ t: 'cl', x: 0.1, y: 0.7, b: 'left', c: 1 }));
  seen.sentRealtime = await page.evaluate(() => window.vt.sendRealtime({ t: 'cl', x: 0.3, y: 0.3, b: 'left', c: 1 }));
  await sleep(1500);
  await context.close();
  return seen;
}

// Where the picture is drawn inside the video element (scaled into it with its proportions kept).
function pictureBox() {
  const video = document.getElementById('screen');
  const box = video.getBoundingClientRect();
  const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
  const width = video.videoWidth * scale;
  const height = video.videoHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height,
           videoWidth: video.videoWidth, videoHeight: video.videoHeight };
}

async function person(browser) {
  const context = await browser.newContext({ viewport: { width: 1134, height: 900 } });
  const page = await openViewer(context);
  await waitForPicture(page, 20000);
  const seen = await page.evaluate(() => ({
    width: document.getElementById('screen').videoWidth,
    height: document.getElementById('screen').videoHeight,
    offerToFirstFrameMs: window.vt.firstFrameAt - window.vt.offerSentAt,
    errors: window.vt.errors,
    status: window.vt.state,
  }));
  seen.colours = await sampleColours(page, [0, 1, 2, 3, 4, 5, 6].map((i) => [(i + 0.5) / 7, 0.3]));
  await page.waitForFunction(() => window.vt.dataChannels['input-reliable']?.open, null, { timeout: 5000 });
  seen.path = await page.evaluate(() => window.vt.path());
  seen.box = await page.evaluate(pictureBox);
  // The fourth bar starts 3/7 across the picture: at column 486 of a 1134-pixel picture.
  const column = Math.round(seen.box.videoWidth * 3 / 7);
  seen.clicked = { x: seen.box.left + column * seen.box.width / seen.box.videoWidth,
                   y: Math.floor(seen.box.top) + 200 };
  await page.mouse.click(seen.clicked.x, seen.clicked.y);
  await page.keyboard.type('Hi there');
  await page.keyboard.press('Enter');
  await sleep(500);
  await context.close();
  return seen;
}

async function noPath(browser) {
  const context = await browser.newContext();
  const page = await openViewer(context);
  const state = () => page.evaluate(() => ({ status: document.getElementById('status').textContent,
                                             ms: performance.now(), errors: window.vt.errors,
                                             ice: { ...window.vt.ice, agentAddresses: [...window.vt.ice.agentAddresses] } }));
  try {
    await page.waitForFunction(() => window.vt && window.vt.state.startsWith('no network path'), null,
                               { timeout: 60000, polling: 50 });
  } catch (e) {
    throw new Error(`${e.message} (the page: ${JSON.stringify(await state())})`);
  }
  const seen = await state();
  await context.close();
  return seen;
}

async function bench(browser, runs) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const context = await browser.newContext();
    const page = await openViewer(context);
    await waitForPicture(page, 20000);
    times.push(await page.evaluate(() => window.vt.firstFrameAt - window.vt.offerSentAt));
    await context.close();
    // The capture refuses a restart within 3 s of the last start (it defers it): runs start apart.
    await sleep(3300);
  }
  return { offerToFirstFrameMs: times };
}

// Chromium sending a canvas to itself: the same offer, answer and first decoded frame, with the
// signalling a function call away and the picture already drawn.
async function loopback(browser, runs) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const context = await browser.newContext();
    const page = await context.newPage();
    // A plain page of the viewer's origin (127.0.0.1 is a secure context: capture devices are allowed).
    await page.goto(new URL(viewerUrl).origin + '/__devplane/health');
    times.push(await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 1440;
      canvas.height = 810;
      document.body.appendChild(canvas);
      const paint2d = canvas.getContext('2d');
      let frame = 0;
      const paint = () => {
        for (let band = 0; band < 16; ++band) {
          const shade = (band * 16 + frame * 4) & 255;
          paint2d.fillStyle = `rgb(${shade},${255 - shade},${(shade * 3) & 255})`;
          paint2d.fillRect(0, Math.floor(810 * band / 16), 1440, 52);
        }
        frame += 1;
      };
      paint();
      const painter = setInterval(paint, 33);
      try {  // as the viewer page: no candidate is gathered without a granted capture device
        const local = await navigator.mediaDevices.getUserMedia({ video: true });
        local.getTracks().forEach((track) => track.stop());
      } catch (e) { /* gathers anyway on some versions */ }
      const sender = new RTCPeerConnection({ iceServers: [] });
      const viewer = new RTCPeerConnection({ iceServers: [] });
      sender.onicecandidate = (event) => { if (event.candidate) viewer.addIceCandidate(event.candidate).catch(() => {}); };
      viewer.onicecandidate = (event) => { if (event.candidate) sender.addIceCandidate(event.candidate).catch(() => {}); };
      const stream = canvas.captureStream(30);
      stream.getTracks().forEach((track) => sender.addTrack(track, stream));
      const transceiver = viewer.addTransceiver('video', { direction: 'recvonly' });
      const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264');
      const sendsH264 = RTCRtpSender.getCapabilities('video').codecs.some((c) => c.mimeType.toLowerCase() === 'video/h264');
      if (h264.length && sendsH264) transceiver.setCodecPreferences(h264);
      const video = document.createElement('video');
      video.muted = true;
      document.body.appendChild(video);
      const firstFrame = new Promise((resolve) => video.requestVideoFrameCallback(() => resolve(performance.now())));
      viewer.ontrack = (event) => {
        video.srcObject = event.streams[0] || new MediaStream([event.track]);
        video.play().catch(() => {});
      };
      await viewer.setLocalDescription(await viewer.createOffer());
      const offerSentAt = performance.now();
      await sender.setRemoteDescription(viewer.localDescription);
      await sender.setLocalDescription(await sender.createAnswer());
      await viewer.setRemoteDescription(sender.localDescription);
      const firstFrameAt = await firstFrame;
      clearInterval(painter);
      sender.close();
      viewer.close();
      return firstFrameAt - offerSentAt;
    }));
    await context.close();
  }
  return { offerToFirstFrameMs: times };
}

async function hold(browser, seconds) {
  const context = await browser.newContext();
  const page = await openViewer(context);
  await waitForPicture(page, 20000);
  const before = await page.evaluate(() => window.vt.frames);
  const holdStart = Date.now();
  await sleep(seconds * 1000);
  const holdEnd = Date.now();
  const after = await page.evaluate(() => ({ frames: window.vt.frames,
    width: document.getElementById('screen').videoWidth, height: document.getElementById('screen').videoHeight }));
  await context.close();
  return { framesPerSecond: (after.frames - before) / seconds, width: after.width, height: after.height,
           holdStart, holdEnd };
}

async function status(browser) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const page = await openViewer(context);
  const statusIs = (text) => page.waitForFunction((t) => document.getElementById('status').textContent === t, text,
                                                  { timeout: 30000, polling: 50 });
  await statusIs('no agent connected');
  const layout = await page.evaluate(() => {
    const video = document.getElementById('screen');
    const box = video.getBoundingClientRect();
    const line = document.getElementById('status').getBoundingClientRect();
    return { width: box.width, height: box.height, top: box.top, bottom: box.bottom, statusHeight: line.height,
             windowWidth: window.innerWidth, windowHeight: window.innerHeight,
             objectFit: getComputedStyle(video).objectFit };
  });
  process.stdout.write(JSON.stringify({ phase: 'no-agent', layout }) + '\n');
  await statusIs("waiting for the agent's answer");
  const errors = await page.evaluate(() => window.vt.errors);
  await context.close();
  return { phase: 'waiting', errors };
}

// Chromium's own data channel to itself in the page: `bytes` in 65,548-byte messages (the
// agent's frame size) from one peer connection to another, the sender held at 1 MiB buffered as the
// agent is; the receiver times its first to its last message.
async function channelToItself(bytes) {
  try {  // no candidate is gathered without a granted capture device
    const local = await navigator.mediaDevices.getUserMedia({ video: true });
    local.getTracks().forEach((track) => track.stop());
  } catch (e) { /* gathers anyway on some versions */ }
  const sender = new RTCPeerConnection({ iceServers: [] });
  const receiver = new RTCPeerConnection({ iceServers: [] });
  sender.onicecandidate = (event) => { if (event.candidate) receiver.addIceCandidate(event.candidate).catch(() => {}); };
  receiver.onicecandidate = (event) => { if (event.candidate) sender.addIceCandidate(event.candidate).catch(() => {}); };
  const channel = sender.createDataChannel('loop');
  channel.binaryType = 'arraybuffer';
  const messageBytes = 65548;
  const done = new Promise((resolve) => {
    receiver.ondatachannel = (event) => {
      let received = 0;
      let firstAt = 0;
      event.channel.binaryType = 'arraybuffer';
      event.channel.onmessage = (message) => {
        if (!received) firstAt = performance.now();
        received += message.data.byteLength;
        if (received >= bytes) resolve({ bytes: received, ms: performance.now() - firstAt });
      };
    };
  });
  const opened = new Promise((resolve) => { channel.onopen = resolve; });
  await sender.setLocalDescription(await sender.createOffer());
  await receiver.setRemoteDescription(sender.localDescription);
  await receiver.setLocalDescription(await receiver.createAnswer());
  await sender.setRemoteDescription(receiver.localDescription);
  await opened;
  const high = 1048576;
  channel.bufferedAmountLowThreshold = high;
  const message = new Uint8Array(messageBytes);
  for (let sent = 0; sent < bytes; sent += messageBytes) {
    if (channel.bufferedAmount > high) {
      await new Promise((resolve) => { channel.onbufferedamountlow = resolve; });
    }
    channel.send(message);
  }
  const result = await done;
  sender.close();
  receiver.close();
  return result;
}

async function transfer(browser) {
  const context = await browser.newContext();
  const page = await openViewer(context);
  await page.waitForFunction(() => window.vt.dataChannels['data-transfer']?.open &&
                                   window.vt.dataChannels['input-reliable']?.open, null, { timeout: 30000 });
  process.stdout.write(JSON.stringify({ phase: 'ready' }) + '\n');
  let quit = false;
  const commands = [];
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const [command, argument] = line.trim().split(' ');
    if (command === 'quit') quit = true;
    else commands.push([command, argument]);
  });
  let last = '';
  while (!quit) {
    while (commands.length) {
      const [command, argument] = commands.shift();
      if (command === 'ss') await page.evaluate((rid) => window.vt.requestScreenshot(rid), argument);
      if (command === 'loop') {
        const result = await page.evaluate(channelToItself, Number(argument));
        process.stdout.write(JSON.stringify({ phase: 'loop', ...result }) + '\n');
      }
    }
    const text = JSON.stringify(await page.evaluate(() => ({ transfers: window.vt.transfers,
                                                           completed: window.vt.completed })));
    if (text !== last) {
      process.stdout.write(JSON.stringify({ phase: 'frames', ...JSON.parse(text) }) + '\n');
      last = text;
    }
    await sleep(50);
  }
  await context.close();
  return { phase: 'done' };
}

async function main() {
  const browser = await launch();
  try {
    const result = mode === 'bench' ? await bench(browser, Number(runsText))
      : mode === 'person' ? await person(browser)
      : mode === 'no-path' ? await noPath(browser)
      : mode === 'loopback' ? await loopback(browser, Number(runsText))
      : mode === 'hold' ? await hold(browser, Number(runsText))
      : mode === 'status' ? await status(browser)
      : mode === 'transfer' ? await transfer(browser) : await e2e(browser);
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.message || error) }) + '\n');
  process.exit(1);
});
