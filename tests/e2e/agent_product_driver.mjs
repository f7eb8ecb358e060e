// Drives headless Chromium as the owner of a real agent: signs in on devplane's page (the address the
// agent asked the browser to open), then opens the viewer page and sends input, step by step.
//   node agent_product_driver.mjs <tools folder> <chromium> <sign-in URL> <viewer URL>
// After each step it prints one JSON line ({"step": ...}) and, where the test checks the desktop
// before going on, waits for one line on standard input. Prints {"error": ...} and exits 1 on failure.
// After the input is sent, the line "signed-out" says the owner signed out with the viewer open:
// the driver waits for the viewer's channels to close and tries one more click.
import readline from 'node:readline';

import { launchChromium } from './chromium_launch.mjs';

const [toolsDir, chromiumPath, signInUrl, viewerUrl] = process.argv.slice(2);

const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const report = (step) => process.stdout.write(JSON.stringify(step) + '\n');
// The test's go-ahead (the line it wrote); the end of its input ends the run.
async function goAhead() {
  const { value, done } = await lines.next();
  if (done) throw new Error('the test stopped the run');
  return value.trim();
}

async function signIn(context) {
  const page = await context.newPage();
  const chain = [];
  page.on('response', (response) => chain.push({ url: response.url(), status: response.status(),
                                                  type: response.headers()['content-type'] || '' }));
  // devplane's page sends the browser back to the agent's own loopback address, and the agent on to
  // devplane's hand-off page.
  const landed = await page.goto(signInUrl);
  const landedPath = new URL(page.url()).pathname;
  const landedStatus = landed ? landed.status() : 0;
  const landedText = (await page.textContent('body')) || '';
  await page.close();
  const origin = new URL(signInUrl).origin;
  const agentAnswer = chain.find((r) => r.url.startsWith('http://127.0.0.1:') && !r.url.startsWith(origin + '/'));
  // The chain's addresses carry codes and tokens: only their statuses go back.
  return { statuses: chain.map((r) => r.status), agentStatus: agentAnswer ? agentAnswer.status : 0,
           landedPath, landedStatus, landedText: landedText.trim() };
}

async function view(context) {
  const page = await context.newPage();
  const opened = Date.now();
  await page.goto(viewerUrl);
  await page.waitForFunction(() => window.vt && window.vt.offerSentAt !== null, null, { timeout: 5000, polling: 10 });
  report({ step: 'offered' });
  await page.waitForFunction(
    () => window.vt && window.vt.frames > 2 && document.getElementById('screen').videoWidth > 0,
    null, { timeout: 20000, polling: 20 });
  // The page's own clock: its first decoded frame, from the start of its navigation and from its offer.
  const seen = await page.evaluate(() => ({ width: document.getElementById('screen').videoWidth,
                                            height: document.getElementById('screen').videoHeight,
                                            openToFirstFrameMs: Math.round(window.vt.firstFrameAt),
                                            offerToFirstFrameMs: Math.round(window.vt.firstFrameAt -
                                                                            window.vt.offerSentAt) }));
  const pictureMs = Date.now() - opened;
  await page.waitForFunction(() => window.vt.dataChannels['input-reliable']?.open, null, { timeout: 5000 });
  report({ step: 'picture', pictureMs, ...seen });
  await goAhead();

  const clicked = await page.evaluate(() => window.vt.sendReliable({ t: 'cl', x: 0.25, y: 0.5, b: 'left', c: 1 }));
  const typed = await page.evaluate(() => window.vt.sendReliable({ t: 'tx', v: 'hello' }));
  report({ step: 'sent', clicked, typed });
  if (await goAhead() === 'signed-out') {
    const inputClosed = () => ['input-reliable', 'input-realtime'].every((label) => !window.vt.dataChannels[label]?.open);
    const closed = await page.waitForFunction(inputClosed, null, { timeout: 30000, polling: 50 })
      .then(() => true, () => false);
    const clickedAfter = await page.evaluate(() => window.vt.sendReliable({ t: 'cl', x: 0.25, y: 0.5, b: 'left', c: 1 }));
    report({ step: 'signed-out', closed, clicked: clickedAfter, state: await page.evaluate(() => window.vt.state) });
    await goAhead();
    await page.close();
    report({ step: 'closed' });
    return;
  }

  // Pressed and never let go: closing the page must release it.
  const held = await page.evaluate(() => window.vt.sendReliable({ t: 'md', x: 0.75, y: 0.25, b: 'left' }));
  report({ step: 'held', held });
  await goAhead();
  // As the owner closes the tab.
  await page.close();
  report({ step: 'closed' });
}

async function main() {
  const browser = await launchChromium({ toolsDir, executablePath: chromiumPath });
  try {
    const context = await browser.newContext();
    report({ step: 'signed-in', ...(await signIn(context)) });
    await goAhead();
    await view(context);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0)).catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.message || error) }) + '\n');
  process.exit(1);
});
