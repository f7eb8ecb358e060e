// Drives Firefox ESR from Debian, headless, through Marionette: Firefox's own remote protocol, JSON
// messages framed as "<length>:<json>" on a loopback TCP port. Nothing else is needed (no driver
// binary, no browser build of its own, no download); a script that runs before a page's own goes
// through WebDriver BiDi, on the WebSocket the same session opens. It offers the part of
// playwright-core's Browser, BrowserContext and Page that the viewer drivers use, so their steps
// run unchanged in either browser:
//   import { launchFirefox } from './firefox_driver.mjs';
//   const browser = await launchFirefox({ executablePath: '/usr/bin/firefox-esr' });
//   const context = await browser.newContext({ viewport: { width: 1134, height: 900 } });
//   await context.addInitScript(source);            // runs before the page's own in its pages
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
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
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

// The session's WebDriver BiDi connection: a WebSocket client of its own (text messages only, as
// BiDi sends), commands {id, method, params} answered by {type: "success"|"error", id, ...}.
class Bidi {
  static open(url) {
    const key = crypto.randomBytes(16).toString('base64');
    return new Promise((resolve, reject) => {
      const request = http.request(url.replace(/^ws:/, 'http:'), { headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13' } });
      request.once('upgrade', (response, socket, head) => resolve(new Bidi(socket, head)));
      request.once('response', (response) => reject(new Error(`BiDi: no WebSocket (HTTP ${response.statusCode})`)));
      request.once('error', reject);
      request.end();
    });
  }

  constructor(socket, head) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.message = [];
    this.nextId = 1;
    this.pending = new Map();
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('Firefox closed its BiDi connection'));
      this.pending.clear();
    });
    if (head.length) this.receive(head);
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const fin = this.buffer[0] & 0x80, opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f, at = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (this.buffer.length < at + length) return;  // a server's frames are not masked
      const payload = this.buffer.subarray(at, at + length);
      this.buffer = this.buffer.subarray(at + length);
      if (opcode === 0x9) this.frame(0xa, payload);
      if (opcode === 0x8) this.socket.end();
      if (opcode !== 0x0 && opcode !== 0x1) continue;
      this.message.push(payload);
      if (!fin) continue;
      const message = JSON.parse(Buffer.concat(this.message).toString('utf8'));
      this.message = [];
      const waiter = message.id !== undefined && this.pending.get(message.id);
      if (!waiter) continue;  // an event
      this.pending.delete(message.id);
      if (message.type === 'error') waiter.reject(new Error(`${waiter.method}: ${message.error}: ${message.message}`));
      else waiter.resolve(message.result);
    }
  }

  // One frame from the client, masked as a client's must be.
  frame(opcode, payload) {
    const length = payload.length;
    const header = Buffer.alloc(length < 126 ? 2 : length < 65536 ? 4 : 10);
    header[0] = 0x80 | opcode;
    if (length < 126) header[1] = 0x80 | length;
    else if (length < 65536) { header[1] = 0x80 | 126; header.writeUInt16BE(length, 2); }
    else { header[1] = 0x80 | 127; header.writeBigUInt64BE(BigInt(length), 2); }
    const mask = crypto.randomBytes(4);
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; ++i) body[i] ^= mask[i & 3];
    this.socket.write(Buffer.concat([header, mask, body]));
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.frame(0x1, Buffer.from(JSON.stringify({ id, method, params }), 'utf8'));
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
    this.initScripts = [];
  }

  // `script`: source text or a function, run in every page of this context from its next document
  // on, before the document's own scripts.
  async addInitScript(script) {
    const declaration = typeof script === 'function' ? script.toString() : `() => {\n${script}\n}`;
    this.initScripts.push(declaration);
    for (const page of this.pages) await this.browser.preload(declaration, page.handle);
  }

  async newPage() {
    const { handle } = await this.browser.serial(() => this.browser.marionette.send('WebDriver:NewWindow',
                                                                                   { type: 'tab', focus: true }));
    const page = new FirefoxPage(this.browser, handle);
    this.pages.push(page);
    for (const declaration of this.initScripts) await this.browser.preload(declaration, handle);
    if (this.viewport) await page.setViewportSize(this.viewport);
    return page;
  }

  async close() {
    for (const page of this.pages) await page.close();
    this.pages = [];
  }
}

class FirefoxBrowser {
  constructor(child, profile, marionette, blankHandle, bidiUrl) {
    this.child = child;
    this.profile = profile;
    this.marionette = marionette;
    this.bidiUrl = bidiUrl;
    this.bidi = null;  // connected when first needed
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

  // A preload script for one tab (a top-level browsing context's id is its window handle).
  async preload(functionDeclaration, handle) {
    if (!this.bidi) this.bidi = Bidi.open(this.bidiUrl);
    await (await this.bidi).send('script.addPreloadScript', { functionDeclaration, contexts: [handle] });
  }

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
    if (this.bidi) await this.bidi.then((bidi) => bidi.socket.destroy(), () => {});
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
                                           '--marionette', '--remote-debugging-port=0', '--profile', profile, 'about:blank'],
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
  // The capabilities as they are, not in "alwaysMatch": Marionette takes them so. The remote agent
  // (port 0: one it chooses) names the session's BiDi WebSocket.
  const { capabilities } = await marionette.send('WebDriver:NewSession',
                                                 { acceptInsecureCerts: false, webSocketUrl: true });
  await marionette.send('WebDriver:SetTimeouts', { script: timeoutMs, pageLoad: timeoutMs });
  const { value: blankHandle } = await marionette.send('WebDriver:GetWindowHandle');
  return new FirefoxBrowser(child, profile, marionette, blankHandle, capabilities.webSocketUrl);
}
