// Drives Firefox ESR from Debian, headless, through Marionette: Firefox's own remote protocol, JSON
// messages framed as "<length>:<json>" on a loopback TCP port. Nothing else is needed (no driver
// binary, no browser build of its own, no download). It offers the part of playwright-core's
// Browser, BrowserContext and Page that the viewer drivers use, so their steps run unchanged in
// either browser:
//   import { launchFirefox } from './firefox_driver.mjs';
//   const browser = await launchFirefox({ executablePath: '/usr/bin/firefox-esr' });
//   const context = await browser.newContext({ viewport: { width: 1134, height: 900 } });
//   const page = await context.newPage();           // a tab of its own
//   await page.goto(url);                           // returns once the page has loaded
//   await page.evaluate(fn, arg);                   // fn(arg) in the page; a promise is awaited
//   await page.waitForFunction(fn, arg, { timeout, polling });
//   await page.setViewportSize({ width, height });  // the page's inner size, in CSS pixels
//   await page.mouse.click(x, y);                   // real pointer events at viewport pixels
//   await page.keyboard.type('Hi there');           // real key events, one key at a time
//   await page.keyboard.press('Enter');
//   await page.close(); await context.close(); await browser.close();
// The profile is fresh and temporary: Firefox's own preferences as it comes, except that it does
// not look for updates or reach any service at start (Marionette's recommended preferences, which
// it applies itself) and the few set here. Marionette serves one session, so contexts share the
// profile: each context is a set of tabs, closed with it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Preferences of every profile: no first-run pages, no default-browser question, no plugin
// downloads (OpenH264 among them, which Debian does not package).
const basePrefs = {
  'marionette.port': 0,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.page': 0,
  'browser.startup.homepage': 'about:blank',
  'browser.aboutwelcome.enabled': false,
  'media.gmp-manager.updateEnabled': false,
  'media.gmp-gmpopenh264.autoupdate': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
};

// One Marionette connection: commands are [0, id, name, parameters]; answers [1, id, error, result].
class Marionette {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.nextId = 1;
    this.pending = new Map();
    this.greeting = new Promise((resolve) => { this.greeted = resolve; });
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('Firefox closed its Marionette connection'));
      this.pending.clear();
    });
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const colon = this.buffer.indexOf(0x3a);
      if (colon < 0) return;
      const length = Number(this.buffer.subarray(0, colon).toString('ascii'));
      if (this.buffer.length < colon + 1 + length) return;
      const message = JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString('utf8'));
      this.buffer = this.buffer.subarray(colon + 1 + length);
      if (!Array.isArray(message)) { this.greeted(message); continue; }
      const [, id, error, result] = message;
      const waiter = this.pending.get(id);
      if (!waiter) continue;
      this.pending.delete(id);
      if (error) waiter.reject(new Error(`${waiter.name}: ${error.error}: ${error.message}`));
      else waiter.resolve(result);
    }
  }

  send(name, parameters = {}) {
    const id = this.nextId++;
    const body = Buffer.from(JSON.stringify([0, id, name, parameters]), 'utf8');
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, name });
      this.socket.write(`${body.length}:`);
      this.socket.write(body);
    });
  }
}

// The script that runs fn(arg) in the page: Marionette awaits a promise that a script returns.
const callScript = (fn) => `return (${fn.toString()}).apply(null, arguments);`;

// WebDriver's names of the keys that keyboard.press takes by name.
const namedKeys = { Enter: '\uE007', Tab: '\uE004', Backspace: '\uE003', Escape: '\uE00C', ArrowLeft: '\uE012',
                    ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015', Shift: '\uE008', Control: '\uE009' };

class FirefoxPage {
  constructor(browser, handle) {
    this.browser = browser;
    this.handle = handle;
    this.closed = false;
    this.mouse = { click: (x, y) => this.run(() => this.pointer(x, y)) };
    this.keyboard = {
      type: (text) => this.run(() => this.keys([...text])),
      press: (key) => this.run(() => this.keys([namedKeys[key] ?? key])),
    };
  }

  // Each command acts on the current tab of the one session: this page's tab is made current first.
  run(action) { return this.browser.serial(async () => { await this.browser.focus(this.handle); return action(); }); }

  goto(url) { return this.run(() => this.browser.marionette.send('WebDriver:Navigate', { url })); }

  evaluate(fn, arg) {
    return this.run(async () => (await this.browser.marionette.send('WebDriver:ExecuteScript',
      { script: typeof fn === 'function' ? callScript(fn) : `return (${fn});`,
        args: arg === undefined ? [] : [arg] })).value);
  }

  async waitForFunction(fn, arg, { timeout = 30000, polling = 100 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) throw new Error(`waitForFunction: timed out after ${timeout} ms`);
      await sleep(polling === 'raf' ? 16 : polling);
    }
  }

  // The outer window is sized so that the page's inner size is the one asked for.
  setViewportSize({ width, height }) {
    return this.run(async () => {
      const marionette = this.browser.marionette;
      let outer = { width, height };
      for (let attempt = 0; attempt < 3; ++attempt) {
        await marionette.send('WebDriver:SetWindowRect', outer);
        const inner = (await marionette.send('WebDriver:ExecuteScript',
          { script: 'return [window.innerWidth, window.innerHeight];', args: [] })).value;
        if (inner[0] === width && inner[1] === height) return;
        outer = { width: outer.width + width - inner[0], height: outer.height + height - inner[1] };
      }
      throw new Error(`setViewportSize: the page stays at another size than ${width}x${height}`);
    });
  }

  async pointer(x, y) {
    await this.browser.marionette.send('WebDriver:PerformActions', { actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport', duration: 0 },
                { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
    await this.browser.marionette.send('WebDriver:ReleaseActions');
  }

  async keys(values) {
    const actions = [];
    for (const value of values) actions.push({ type: 'keyDown', value }, { type: 'keyUp', value });
    await this.browser.marionette.send('WebDriver:PerformActions',
                                       { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.browser.marionette.send('WebDriver:ReleaseActions');
  }

  close() {
    if (this.closed) return Promise.resolve();
    this.closed = true;
    return this.run(() => this.browser.marionette.send('WebDriver:CloseWindow'));
  }
}

class FirefoxContext {
  constructor(browser, viewport) {
    this.browser = browser;
    this.viewport = viewport;
    this.pages = [];
  }

  async newPage() {
    const { handle } = await this.browser.serial(() => this.browser.marionette.send('WebDriver:NewWindow',
                                                                                   { type: 'tab', focus: true }));
    const page = new FirefoxPage(this.browser, handle);
    this.pages.push(page);
    if (this.viewport) await page.setViewportSize(this.viewport);
    return page;
  }

  async close() {
    for (const page of this.pages) await page.close();
    this.pages = [];
  }
}

class FirefoxBrowser {
  constructor(child, profile, marionette, blankHandle) {
    this.child = child;
    this.profile = profile;
    this.marionette = marionette;
    this.blankHandle = blankHandle;  // the first tab stays, so closing the others never ends the session
    this.current = blankHandle;
    this.queue = Promise.resolve();
  }

  // One command sequence at a time: a page's commands must not run while another tab is current.
  serial(action) {
    const run = this.queue.then(action, action);
    this.queue = run.catch(() => {});
    return run;
  }

  async focus(handle) {
    if (this.current === handle) return;
    await this.marionette.send('WebDriver:SwitchToWindow', { handle, focus: true });
    this.current = handle;
  }

  async newContext({ viewport } = {}) { return new FirefoxContext(this, viewport); }

  // Firefox is asked to quit; one that has not ended a second later is killed with its content
  // processes (in a network namespace it may wait five more seconds for its network threads), as
  // nothing of its profile is kept.
  async close() {
    const exited = new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) resolve();
      else this.child.once('exit', resolve);
    });
    try {
      await Promise.race([this.marionette.send('Marionette:Quit', { flags: ['eForceQuit'] }), sleep(2000)]);
    } catch (e) { /* already gone */ }
    await Promise.race([exited, sleep(1000)]);
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch (e) { /* the group has ended */ }
    await exited;
    this.marionette.socket.destroy();
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// Starts Firefox on a fresh profile and opens its Marionette session. `prefs` are added to the
// profile's own; `timeoutMs` bounds the start.
export async function launchFirefox({ executablePath = '/usr/bin/firefox-esr', prefs = {}, timeoutMs = 30000,
                                      env = {} } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-firefox-'));
  const lines = Object.entries({ ...basePrefs, ...prefs })
    .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});`);
  fs.writeFileSync(path.join(profile, 'user.js'), lines.join('\n') + '\n');
  // Firefox ends with this process however that ends (the parent-death signal), and its content
  // processes with it (a process group of its own, which close() ends).
  const child = spawn('/usr/bin/setpriv', ['--pdeathsig', 'KILL', '--', executablePath, '--headless', '--no-remote',
                                           '--marionette', '--profile', profile, 'about:blank'],
                      { stdio: ['ignore', 'ignore', 'pipe'], detached: true,
                        env: { ...process.env, MOZ_HEADLESS: '1', ...env } });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr = (stderr + chunk.toString()).slice(-4000); });
  const fail = async (message) => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* the group has ended */ }
    fs.rmSync(profile, { recursive: true, force: true });
    throw new Error(`${message}\n${stderr}`);
  };
  // Firefox writes the port it chose into the profile once Marionette listens.
  const portFile = path.join(profile, 'MarionetteActivePort');
  const end = Date.now() + timeoutMs;
  let port = 0;
  while (!port) {
    if (child.exitCode !== null) return fail(`Firefox ended at start (${child.exitCode})`);
    if (Date.now() > end) return fail('Firefox did not open Marionette in time');
    try { port = Number(fs.readFileSync(portFile, 'utf8').trim()); } catch (e) { /* not yet */ }
    if (!port) await sleep(50);
  }
  const socket = net.connect({ host: '127.0.0.1', port });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const marionette = new Marionette(socket);
  await marionette.greeting;
  await marionette.send('WebDriver:NewSession', { capabilities: { alwaysMatch: { acceptInsecureCerts: false } } });
  await marionette.send('WebDriver:SetTimeouts', { script: timeoutMs, pageLoad: timeoutMs });
  const { value: blankHandle } = await marionette.send('WebDriver:GetWindowHandle');
  return new FirefoxBrowser(child, profile, marionette, blankHandle);
}
