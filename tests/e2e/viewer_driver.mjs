// Drives headless Chromium as the browser viewer: opens devplane's viewer page, waits for the
// agent's picture, reads its size and colours, and sends input frames on the two input channels.
//   node viewer_driver.mjs <tools folder> <chromium> <viewer URL> <mode> [runs]
// mode "e2e": one session; prints one JSON line with what the page saw.
// mode "bench": <runs> fresh pages; prints one JSON line with the offer-to-first-frame times (ms).
// mode "hold": one page kept open for <runs> seconds once the picture shows; prints the frames decoded
// and the wall-clock times (ms since 1970) the hold began and ended.
// mode "status": the page in an 800×600 window before any agent is connected; prints a line
// {"phase": "no-agent", "layout": ...} once it says so, then {"phase": "waiting", ...} once it says
// the agent has its offer (the test connects an agent after the first line).
// Prints {"error": ...} and exits 1 when something fails.
import { createRequire } from 'node:module';
import path from 'node:path';

const [toolsDir, chromiumPath, viewerUrl, mode = 'e2e', runsText = '10'] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(toolsDir), 'package.json'));
const { chromium } = require('playwright-core');

const flags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function openViewer(context) {
  const page = await context.newPage();
  await page.goto(viewerUrl);
  return page;
}

// Waits until the video shows decoded frames; the time is measured by the page itself.
async function waitForPicture(page, timeoutMs) {
  await page.waitForFunction(() => window.vt && window.vt.frames > 2 && document.getElementById('screen').videoWidth > 0,
                             null, { timeout: timeoutMs, polling: 20 });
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

async function main() {
  // A fresh temporary profile per launch.
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: flags });
  try {
    const result = mode === 'bench' ? await bench(browser, Number(runsText))
      : mode === 'hold' ? await hold(browser, Number(runsText))
      : mode === 'status' ? await status(browser) : await e2e(browser);
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.message || error) }) + '\n');
  process.exit(1);
});
