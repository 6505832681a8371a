// The end-to-end rig: a private X server (Xvfb) with a window that records
// keyboard and mouse input, the development control server, the agent, and
// the browser viewer in headless Chromium or Firefox. One rig per test file;
// its cases share it.
//
// Everything runs inside the file's private network namespace (netns.mjs).
// When a step fails, the rig prints the agent's, the server's, the X
// window's and the page's logs and keeps its temporary folder.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync, createWriteStream } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { netnsStatus } from './netns.mjs';

export const E2E_DIR = join(dirname(fileURLToPath(import.meta.url)), '..');
export const ROOT = join(E2E_DIR, '..', '..');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';
export const AGENT = process.env.ORV_HOST_BINARY || join(ROOT, 'build', 'debug', 'cmd', 'orv-remote-host', 'orv-remote-host');
const DEVSERVER = join(ROOT, 'tools', 'devserver');

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
];

// Firefox in a namespace that holds only loopback. A page without camera or
// microphone rights gathers ICE candidates only on the address of the default
// route, and there is none here: the default rights of camera and microphone
// are "allow" (nothing is captured; the viewer never asks for them), which
// lifts that limit. Loopback addresses must be gathered and shown as they are
// (not as mDNS names the agent cannot resolve). The OpenH264 plug-in is never
// fetched; playwright-core's own defaults already keep updates and telemetry
// off.
export const FIREFOX_PREFS = {
  'permissions.default.camera': 1,
  'permissions.default.microphone': 1,
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.autoplay.default': 0,
  'media.gmp-manager.updateEnabled': false,
  'media.gmp-gmpopenh264.autoupdate': false,
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; the error names `what` and the
// last value seen. An error thrown with .fatal set ends the wait at once.

export function fatal(message) {
  const e = new Error(message);
  e.fatal = true;
  return e;
}

export async function waitFor(fn, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (e.fatal) throw e;
      last = e;
    }
    if (Date.now() > end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${seen})`);
    }
    await sleep(interval);
  }
}

function which(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

// Why the end-to-end tests cannot run here, or '' when they can.
export function skipReason({ browser = 'chromium' } = {}) {
  const ns = netnsStatus();
  if (ns === 'none' || ns === '') {
    return 'no private network namespace (neither `unshare -n` nor `unshare -rn` works here); '
      + 'the end-to-end tests only run where traffic cannot leave loopback';
  }
  if (browser === 'chromium' && !existsSync(CHROMIUM)) return `${CHROMIUM} is not installed`;
  if (browser === 'firefox' && !existsSync(FIREFOX)) return `${FIREFOX} is not installed (scripts/install-deps)`;
  if (!existsSync(AGENT)) return `agent binary ${AGENT} is missing (run \`make build\` or set ORV_HOST_BINARY)`;
  for (const cmd of ['Xvfb', 'cc']) if (!which(cmd)) return `${cmd} is not installed (scripts/install-deps)`;
  if (!existsSync(join(DEVSERVER, 'node_modules', 'ws'))) return `the development server's packages are missing (npm ci in ${DEVSERVER})`;
  return '';
}

// Kills every process this file started when it ends, however it ends; and
// ends the file when the process that re-ran it under unshare is gone.
const live = new Set();
function killAll() {
  for (const p of live) {
    try { process.kill(p.group ? -p.pid : p.pid, 'SIGKILL'); } catch { /* gone */ }
  }
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    killAll();
    process.exit(1);
  });
}
{
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) {
      killAll();
      process.exit(1);
    }
  }, 1000).unref();
}

// A child process whose output is kept (all of it in a file, the last lines
// in memory) and can be waited on line by line. group: the process leads a
// process group of its own, and signals go to the whole group (for programs
// that start helpers of their own, such as a browser or a bus launcher).
export class Proc {
  constructor(name, cmd, args, { env, logDir, stdio, group = false } = {}) {
    this.name = name;
    this.group = group;
    this.lines = [];
    this.listeners = new Set();
    this.exited = null;
    this.logFile = join(logDir, `${name}.log`);
    this.out = createWriteStream(this.logFile);
    this.child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: stdio || ['pipe', 'pipe', 'pipe'], detached: group });
    this.pid = this.child.pid;
    live.add(this);
    const feed = (stream) => {
      let buf = '';
      stream.on('data', (d) => {
        buf += d.toString('utf8');
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          this.line(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      });
      stream.on('end', () => { if (buf) this.line(buf); });
    };
    if (this.child.stdout) feed(this.child.stdout);
    if (this.child.stderr) feed(this.child.stderr);
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        live.delete(this);
        this.line(`[${name} exited: ${signal || code}]`);
        resolve(this.exited);
      });
      this.child.on('error', (e) => {
        this.exited = { code: -1, signal: null, error: e.message };
        live.delete(this);
        this.line(`[${name} failed to start: ${e.message}]`);
        resolve(this.exited);
      });
    });
  }

  line(text) {
    this.lines.push(text);
    if (this.lines.length > 4000) this.lines.splice(0, 1000);
    this.out.write(`${text}\n`);
    for (const l of this.listeners) l(text);
  }

  // The first line (already seen or still to come) that matches re.
  waitLine(re, { timeout = 20000, what } = {}) {
    const seen = this.lines.find((l) => re.test(l));
    if (seen) return Promise.resolve(seen.match(re));
    return new Promise((resolve, reject) => {
      const done = () => { this.listeners.delete(onLine); clearTimeout(timer); };
      const onLine = (l) => {
        if (re.test(l)) {
          done();
          resolve(l.match(re));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out after ${timeout} ms waiting for ${what || re} from ${this.name}`));
      }, timeout);
      this.listeners.add(onLine);
      this.exitPromise.then(() => {
        if (!this.listeners.has(onLine)) return;
        done();
        reject(new Error(`${this.name} exited (${JSON.stringify(this.exited)}) before ${what || re}`));
      });
    });
  }

  tail(n = 150) {
    return this.lines.slice(-n).join('\n');
  }

  signal(sig) {
    try {
      if (this.group) process.kill(-this.pid, sig);
      else this.child.kill(sig);
    } catch { /* gone */ }
  }

  async stop(graceMs = 5000) {
    if (this.exited) {
      if (this.group) this.signal('SIGKILL'); // what the leader left behind
      return this.exited;
    }
    this.signal('SIGTERM');
    const t = setTimeout(() => this.signal('SIGKILL'), graceMs);
    const r = await this.exitPromise;
    clearTimeout(t);
    if (this.group) this.signal('SIGKILL');
    await new Promise((resolve) => this.out.end(resolve));
    return r;
  }
}

// Compiles one of the C programs in x11/, or the one at `src` (once per
// content, cached in /tmp), with libX11 and the libraries in `libs`.
export function buildX11Program(name, src = join(E2E_DIR, 'x11', `${name}.c`), libs = []) {
  const text = readFileSync(src);
  const hash = createHash('sha256').update(text).digest('hex').slice(0, 16);
  const dir = join(tmpdir(), `orv-e2e-bin-${process.getuid ? process.getuid() : 'u'}`);
  mkdirSync(dir, { recursive: true });
  const out = join(dir, `${name}-${hash}${libs.length ? `-${libs.join('')}` : ''}`);
  if (existsSync(out)) return out;
  const tmp = `${out}.${process.pid}.tmp`;
  const r = spawnSync('cc', ['-O2', '-Wall', '-o', tmp, src, '-lX11', ...libs], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`cc ${src} failed:\n${r.stderr}`);
  renameSync(tmp, out);
  return out;
}

// Xvfb on a display number it picks itself.
export async function startXvfb({ width, height, logDir, track = () => {} }) {
  const p = new Proc('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
    '-noreset', '+extension', 'RANDR'], { logDir, stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  track(p);
  const fd3 = p.child.stdio[3];
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report its display within 15 s')), 15000);
    fd3.on('data', (d) => {
      buf += d;
      const m = /^(\d+)\n/.exec(buf);
      if (m) {
        clearTimeout(timer);
        resolve(`:${m[1]}`);
      }
    });
    p.exitPromise.then(() => { clearTimeout(timer); reject(new Error(`Xvfb exited: ${p.tail(20)}`)); });
  });
  p.display = display;
  return p;
}

// The input-recording window (x11/xsink.c) on the given display.
export class XSink {
  static async start({ display, logDir, track = () => {} }) {
    const s = new XSink();
    s.proc = new Proc('xsink', buildX11Program('xsink'), [], { env: { DISPLAY: display }, logDir });
    track(s.proc);
    s.events = [];
    s.pending = [];
    s.proc.listeners.add((l) => s.onLine(l));
    const m = await s.proc.waitLine(/^ready (\d+) (\d+)$/, { what: 'the X window' });
    s.width = Number(m[1]);
    s.height = Number(m[2]);
    return s;
  }

  onLine(l) {
    const f = l.split(' ');
    if (f[0] === 'key') this.events.push({ t: 'key', sym: parseInt(f[1], 16), cp: Number(f[2]) });
    else if (f[0] === 'button') this.events.push({ t: 'button', b: Number(f[1]), down: f[2] === '1', x: Number(f[3]), y: Number(f[4]) });
    else if (f[0] === 'pointer' && this.pending.length) this.pending.shift()({ x: Number(f[1]), y: Number(f[2]) });
  }

  mark() {
    return this.events.length;
  }

  // Text typed into the window since `from` (an index from mark()).
  typedSince(from = 0) {
    return this.events.slice(from).filter((e) => e.t === 'key' && e.cp >= 0).map((e) => String.fromCodePoint(e.cp)).join('');
  }

  buttonsSince(from = 0) {
    return this.events.slice(from).filter((e) => e.t === 'button');
  }

  pointer() {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the X window did not answer a pointer query')), 5000);
      this.pending.push((p) => { clearTimeout(timer); resolve(p); });
      this.proc.child.stdin.write('pointer\n');
    });
  }
}

// Why the accessibility bus cannot be started here, or '' when it can.
export function a11ySkipReason() {
  for (const cmd of ['dbus-daemon', 'xprop']) if (!which(cmd)) return `${cmd} is not installed (scripts/install-deps)`;
  if (!existsSync(A11Y_LAUNCHER)) return `${A11Y_LAUNCHER} is missing (at-spi2-core, scripts/install-deps)`;
  return '';
}
const A11Y_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';

// A session bus of the test's own and the accessibility bus launched on it,
// announced on the root window of `display` (AT_SPI_BUS). Returns the
// environment that programs on the display (the agent among them) need to
// find it.
export async function startA11yBus({ display, logDir, track = () => {} }) {
  const bus = new Proc('dbus', 'dbus-daemon', ['--session', '--nofork', '--print-address=1'], { logDir, group: true });
  track(bus);
  const m = await bus.waitLine(/^(unix:\S+)$/, { what: 'the session bus address' });
  // Nothing may point the programs at another accessibility bus, or keep
  // them off it.
  delete process.env.AT_SPI_BUS_ADDRESS;
  delete process.env.NO_AT_BRIDGE;
  const env = { DBUS_SESSION_BUS_ADDRESS: m[1] };
  track(new Proc('at-spi', A11Y_LAUNCHER, ['--launch-immediately'], { env: { ...env, DISPLAY: display }, logDir, group: true }));
  await waitFor(() => {
    const r = spawnSync('xprop', ['-root', 'AT_SPI_BUS'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    return r.status === 0 && r.stdout.includes('unix:');
  }, { timeout: 15000, what: 'the accessibility bus on the root window' });
  return env;
}

export async function startDevserver({ logDir, track = () => {}, args = [] }) {
  const data = join(logDir, 'devserver-data');
  const p = new Proc('devserver', process.execPath, [join(DEVSERVER, 'server.js'), '--port', '0', '--data', data, ...args], { logDir });
  track(p);
  const m = await p.waitLine(/devserver listening on (http:\/\/\S+)/, { what: 'the listening line' });
  p.url = m[1];
  return p;
}

// The agent, enrolled and online. Returns the process with .id, .dataDir
// and .state() (state.json as it is now).
export async function startAgent({ server, display, logDir, args = [], binary = AGENT, track = () => {}, env = {} }) {
  const dataDir = join(logDir, 'agent-data');
  const home = join(logDir, 'home');
  mkdirSync(home, { recursive: true });
  const p = new Proc('agent', binary, ['--server', server, '--data', dataDir, '--no-update', ...args], {
    env: {
      DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: home, PULSE_SERVER: 'unix:/nonexistent',
      // The sanitizer build unwinds the full stack on every allocation by
      // default (for GLib's leak reports), which makes each PBKDF2 run take
      // seconds; these tests look for memory errors, not leaks.
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'fast_unwind_on_malloc=1:detect_leaks=0',
      ...env,
    },
    logDir,
  });
  track(p);
  p.dataDir = dataDir;
  p.state = () => JSON.parse(readFileSync(join(dataDir, 'state.json'), 'utf8'));
  const st = await waitFor(() => {
    if (p.exited) throw fatal(`the agent exited: ${JSON.stringify(p.exited)}`);
    const s = p.state();
    return s.id && s.auto_passcode ? s : null;
  }, { timeout: 60000, what: 'state.json with the device id and passcode' });
  p.id = st.id;
  const banner = await p.waitLine(/Device ID : ([\d ]+)/, { what: 'the banner' });
  if (banner[1].replaceAll(' ', '') !== st.id) throw new Error(`banner shows ${banner[1]}, state.json ${st.id}`);
  await waitFor(async () => {
    if (p.exited) throw fatal(`the agent exited: ${JSON.stringify(p.exited)}`);
    const res = await fetch(`${server}/api/v1/devices`);
    const body = await res.json();
    return body.devices.some((d) => d.id === st.id && d.online);
  }, { timeout: 60000, interval: 200, what: 'the device to come online at the server' });
  return p;
}

// A sound server of the test's own with one null sink, playing a 440 Hz tone
// on the left channel for two minutes. Returns the server's process with
// .server (the PULSE_SERVER value).
// tone: play the 440 Hz tone on the left channel (else the sink stays silent
// for the caller to play into, as the sink "e2e").
export async function startSoundServer({ logDir, track = () => {}, tone = true }) {
  const dir = join(logDir, 'pulse');
  mkdirSync(dir, { recursive: true });
  const socket = join(dir, 'native');
  const env = { HOME: dir, XDG_RUNTIME_DIR: dir };
  const p = new Proc('pulseaudio', 'pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--log-target=stderr', '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    '-L', 'module-null-sink sink_name=e2e rate=48000'], { env, logDir });
  track(p);
  await waitFor(() => {
    if (p.exited) throw fatal(`pulseaudio exited: ${JSON.stringify(p.exited)}`);
    return existsSync(socket);
  }, { what: 'the sound server socket' });
  p.server = `unix:${socket}`;
  p.env = env;
  if (!tone) return p;
  const seconds = 120;
  const pcm = Buffer.alloc(48000 * seconds * 4);
  for (let i = 0; i < 48000 * seconds; i++) pcm.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * 440 * i / 48000)), i * 4);
  const raw = join(dir, 'tone.raw');
  writeFileSync(raw, pcm);
  track(new Proc('pacat', 'pacat', ['--playback', '--format=s16le', '--rate=48000', '--channels=2', '--device=e2e',
    `--server=${p.server}`, raw], { env, logDir }));
  return p;
}

// What a run of the agent must never print.
export function sanitizerReports(text) {
  return text.split('\n').filter((l) => /ERROR: AddressSanitizer|runtime error:|ERROR: ThreadSanitizer/.test(l));
}

// Records the device's control messages (but cursor and stats) of the
// current session in window.__orvCtrl, in arrival order. Installed before the
// page's scripts run.
function recordControlMessages() {
  window.__orvCtrl = [];
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function createDataChannel(label, opts) {
    const dc = create.call(this, label, opts);
    if (label === 'ctrl') {
      window.__orvCtrl = []; // a new session
      dc.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string') return;
        try {
          const m = JSON.parse(ev.data);
          if (m && m.t !== 'cursor' && m.t !== 'stats') window.__orvCtrl.push(m);
        } catch { /* not JSON */ }
      });
    }
    return dc;
  };
  // On the relay the page hands over what it opened. The sockets stay
  // plain WebSocket objects (pages such as noVNC look at their prototype).
  const RealWebSocket = WebSocket;
  const opened = function WebSocket(url, protocols) {
    const ws = protocols === undefined ? new RealWebSocket(url) : new RealWebSocket(url, protocols);
    if (String(url).includes('/ws/relay')) window.__orvCtrl = []; // a new session
    return ws;
  };
  opened.prototype = RealWebSocket.prototype;
  Object.assign(opened, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket = opened;
  window.addEventListener('orv-relay-ctrl', (ev) => {
    const m = ev.detail;
    if (m && m.t !== 'cursor' && m.t !== 'stats') window.__orvCtrl.push(m);
  });
}

// Firefox's WebDriver BiDi lacks some emulation commands that playwright-core
// sends while it sets up a page (emulation.setMediaFeaturesOverride for the
// colour scheme). The tests emulate nothing, so an emulation command the
// browser does not know is taken as done. The patch reaches playwright-core's
// in-process server (pinned version in package.json) through the browser's
// BiDi session, and applies to BiDi sessions only.
function tolerateUnknownEmulation(playwright, browser) {
  const session = playwright._connection?.toImpl?.(browser)?._browserSession;
  if (!session || typeof session.send !== 'function') {
    throw new Error('playwright-core internals changed: no BiDi session behind the Firefox browser');
  }
  const proto = Object.getPrototypeOf(session);
  if (proto.__orvTolerant) return;
  const send = proto.send;
  proto.send = async function sendTolerant(method, params) {
    try {
      return await send.call(this, method, params);
    } catch (e) {
      if (typeof method === 'string' && method.startsWith('emulation.') && /unknown command/.test(e.message)) return {};
      throw e;
    }
  };
  proto.__orvTolerant = true;
}

export class Browser {
  // kind: 'chromium' (Debian's Chromium over CDP) or 'firefox' (Debian's
  // Firefox ESR over WebDriver BiDi).
  static async start({ logDir, kind = 'chromium' }) {
    const pw = (await import('playwright-core')).default;
    const b = new Browser();
    b.kind = kind;
    b.log = [];
    b.logFile = join(logDir, `${kind}.log`);
    const viewport = { width: 1400, height: 900 };
    if (kind === 'firefox') {
      b.browser = await pw.firefox.launch({
        channel: 'moz-firefox', executablePath: FIREFOX, headless: true, firefoxUserPrefs: FIREFOX_PREFS,
      });
      tolerateUnknownEmulation(pw, b.browser);
      b.ctx = await b.browser.newContext({ viewport });
    } else {
      b.ctx = await pw.chromium.launchPersistentContext(mkdtempSync(join(logDir, 'chromium-')), {
        executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport,
      });
    }
    await b.ctx.addInitScript(recordControlMessages);
    return b;
  }

  note(text) {
    this.log.push(text);
    if (this.log.length > 2000) this.log.splice(0, 500);
  }

  async newPage() {
    const page = await this.ctx.newPage();
    page.on('console', (m) => this.note(`console.${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => this.note(`page error: ${e.message}`));
    page.on('crash', () => this.note('page crashed'));
    return page;
  }

  tail(n = 100) {
    return this.log.slice(-n).join('\n');
  }

  async close() {
    try { writeFileSync(this.logFile, this.log.join('\n')); } catch { /* folder gone */ }
    await this.ctx.close().catch(() => {});
    if (this.browser) await this.browser.close().catch(() => {});
  }
}

// The viewer page's test hook state and the recorded control messages.
export async function viewerState(page) {
  return page.evaluate(() => ({ ...window.orvViewer.state, ctrl: window.__orvCtrl.slice() }));
}

export function viewerUrl(server, { device, passcode, video, auto = true, relay = false } = {}) {
  const q = new URLSearchParams();
  if (device) q.set('device', device);
  if (passcode !== undefined) q.set('passcode', passcode);
  if (auto) q.set('auto', '1');
  if (video) q.set('video', video);
  if (relay) q.set('relay', '1');
  q.set('name', 'e2e-viewer');
  return `${server}/?${q}`;
}

// The whole set-up for one test file.
export class Rig {
  // sound: a private sound server whose output plays a 440 Hz tone on the
  // left channel, for the agent to record.
  // devserverArgs: extra options of the development server.
  // sink: the full-screen window that records input (x11/xsink.c).
  // a11y: a private accessibility bus (startA11yBus) that the agent uses;
  // its environment is r.a11yEnv, for the programs a test starts.
  static async start({ width = 1024, height = 768, agentArgs = [], browser = 'chromium', sound = false, devserverArgs = [],
    sink = true, a11y = false } = {}) {
    const r = new Rig();
    r.dir = mkdtempSync(join(tmpdir(), 'orv-e2e-'));
    r.procs = [];
    const track = (p) => r.procs.push(p);
    try {
      r.xvfb = await startXvfb({ width, height, logDir: r.dir, track });
      if (sink) r.sink = await XSink.start({ display: r.xvfb.display, logDir: r.dir, track });
      r.devserver = await startDevserver({ logDir: r.dir, track, args: devserverArgs });
      r.agentArgs = agentArgs;
      const env = {};
      if (a11y) {
        r.a11yEnv = await startA11yBus({ display: r.xvfb.display, logDir: r.dir, track });
        Object.assign(env, r.a11yEnv);
      }
      if (sound) {
        r.pulse = await startSoundServer({ logDir: r.dir, track });
        env.PULSE_SERVER = r.pulse.server;
      }
      r.agent = await startAgent({ server: r.devserver.url, display: r.xvfb.display, logDir: r.dir, args: agentArgs, track, env });
      r.browser = await Browser.start({ logDir: r.dir, kind: browser });
    } catch (e) {
      r.dump(`set-up failed: ${e.message}`);
      await r.stop(false);
      throw e;
    }
    return r;
  }

  get server() { return this.devserver.url; }

  get device() { return this.agent.id; }

  passcode() { return this.agent.state().auto_passcode; }

  // Opens the viewer on the device and waits for admission.
  async openViewer({ passcode = this.passcode(), video, page, relay = false } = {}) {
    const p = page || await this.browser.newPage();
    await p.goto(viewerUrl(this.server, { device: this.device, passcode, video, relay }));
    return p;
  }

  // Prints the logs of every part of the rig (to stderr: the test runner
  // shows it beside the failure).
  dump(title) {
    const parts = [`===== ${title}`, `(logs kept in ${this.dir})`];
    for (const p of this.procs || []) parts.push(`----- ${p.name} (pid ${p.pid})`, p.tail(p.name === 'agent' ? 250 : 80));
    if (this.browser) parts.push(`----- browser (${this.browser.kind})`, this.browser.tail(80));
    parts.push('=====');
    process.stderr.write(`${parts.join('\n')}\n`);
    this.keep = true;
  }

  // Runs a test body; on failure prints the logs and the page's state.
  async guard(name, fn, page) {
    try {
      return await fn();
    } catch (e) {
      let state = '';
      if (page) state = await viewerState(page).then((s) => JSON.stringify(s, null, 1), (x) => `(no state: ${x.message})`);
      this.dump(`${name} failed: ${e.message}${state ? `\nviewer state: ${state}` : ''}`);
      throw e;
    }
  }

  // Stops everything; returns the sanitizer reports the agent printed.
  async stop(clean = true) {
    if (this.browser) await this.browser.close();
    for (const p of [...(this.procs || [])].reverse()) await p.stop();
    const reports = this.agent ? sanitizerReports(this.agent.lines.join('\n')) : [];
    if (reports.length) {
      this.dump(`the agent reported memory or undefined-behaviour errors:\n${reports.join('\n')}`);
    }
    if (clean && !this.keep && !reports.length && !process.env.ORV_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
    return reports;
  }
}

// The after() hook of a suite: stops the rig (if it started) and fails on any
// sanitizer report the agent printed.
export async function stopRig(rig) {
  if (!rig) return;
  const reports = await rig.stop();
  if (reports.length) throw new Error(`sanitizer reports from the agent:\n${reports.join('\n')}`);
}
