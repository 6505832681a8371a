// End-to-end benchmark: a 1920 x 1080 Xvfb with a full-screen animation
// (bench/e2e/anim.c), the release agent, the development server and one
// browser viewer in headless Chromium, in a private network namespace.
// For H.264 and JPEG mode, over WebRTC and over the control server's relay,
// it reports the frame rates the viewer received and decoded, the agent's CPU
// use, and glass-to-glass latency: the animation prints when each numbered
// frame was on the screen, the page reads the number back from the picture it
// shows and notes when.
//
//   node bench/e2e/run.mjs [h264|jpeg|relay-h264|relay-jpeg|vnc|idle-h264|idle-jpeg|
//                           keys-h264|keys-jpeg|keys-vnc ...]
//
// "idle-h264" and "idle-jpeg" stop the animation (SIGSTOP) and report the
// agent's CPU use with one viewer on the still desktop.
//
// "keys-h264", "keys-jpeg" and "keys-vnc" measure keystroke to glyph: the
// animation stops, an xterm (running cat) covers the screen, and the page
// types keys into the viewer (Playwright's keyboard on the viewer's stage, or
// on noVNC's canvas); the page notes each keydown and the first picture it
// shows in which the terminal's first line changed, and reports the time
// between them (median, p90) over BENCH_KEYS keys (default 60).
//
// "vnc" is the reference: the same animation served by TigerVNC's
// x0vncserver (X0tigervnc, default settings, no password, loopback only) and
// shown by noVNC (vnc_lite.html through websockify) in the same browser; the
// results end with our rows' ratios to it. Its packages are
// tigervnc-scraping-server, novnc and websockify (scripts/install-deps).
//
// Needs the packages of tests/e2e (npm ci there) and tools/devserver, and the
// release agent (make release), or ORV_HOST_BINARY=path. Settings by
// environment: BENCH_SECONDS (measured time per mode, default 20),
// BENCH_WARMUP (seconds before measuring, default 5), BENCH_H264_FPS (30),
// BENCH_JPEG_FPS (15), BENCH_ANIM_FPS (60), BENCH_OUT (the results file,
// default bench/results/e2e.json).
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, hostname } from 'node:os';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { enterPrivateNetwork, netnsStatus } from '../../tests/e2e/lib/netns.mjs';
import {
  Browser, Proc, ROOT, buildX11Program, startAgent, startDevserver, startXvfb, viewerUrl, waitFor,
} from '../../tests/e2e/lib/harness.mjs';

enterPrivateNetwork();

const HERE = dirname(fileURLToPath(import.meta.url));
const BIN = process.env.ORV_HOST_BINARY || join(ROOT, 'build', 'release', 'cmd', 'orv-remote-host', 'orv-remote-host');
const SECONDS = Number(process.env.BENCH_SECONDS || 20);
const WARMUP = Number(process.env.BENCH_WARMUP || 5);
const FPS = { h264: Number(process.env.BENCH_H264_FPS || 30), jpeg: Number(process.env.BENCH_JPEG_FPS || 15) };
const ANIM_FPS = Number(process.env.BENCH_ANIM_FPS || 60);
const OUT = process.env.BENCH_OUT || join(ROOT, 'bench', 'results', 'e2e.json');
const KEYS = Number(process.env.BENCH_KEYS || 60);
const MODES = process.argv.slice(2).length ? process.argv.slice(2)
  : ['vnc', 'h264', 'jpeg', 'relay-h264', 'relay-jpeg', 'idle-h264', 'idle-jpeg', 'keys-vnc', 'keys-h264', 'keys-jpeg'];
const NOVNC = '/usr/share/novnc';
// The codec of a mode, and whether it runs over the relay.
const codecOf = (mode) => mode.replace(/^(relay|idle|keys)-/, '');
const isIdle = (mode) => mode.startsWith('idle-');
const isKeys = (mode) => mode.startsWith('keys-');
const isRelay = (mode) => mode.startsWith('relay-');
const W = 1920;
const H = 1080;
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  process.stderr.write(`bench: ${msg}\n`);
  process.exit(2);
}

if (netnsStatus() === 'none') fail('no private network namespace (neither `unshare -n` nor `unshare -rn` works)');
if (!existsSync(BIN)) fail(`agent binary ${BIN} is missing (make release, or set ORV_HOST_BINARY)`);
for (const m of MODES) {
  if (codecOf(m) !== 'vnc' && !FPS[codecOf(m)]) fail(`unknown mode ${m} (vnc, h264, jpeg, relay-h264, relay-jpeg, idle-h264, idle-jpeg, keys-vnc, keys-h264 or keys-jpeg)`);
  if (m === 'idle-vnc' || m === 'relay-vnc') fail(`unknown mode ${m}`);
}
if (MODES.some((m) => isKeys(m)) && !existsSync('/usr/bin/xterm')) fail('the keys modes need xterm');
if (MODES.some((m) => codecOf(m) === 'vnc') && (!existsSync('/usr/bin/X0tigervnc') || !existsSync('/usr/bin/websockify') || !existsSync(join(NOVNC, 'vnc_lite.html')))) {
  fail('the VNC reference needs tigervnc-scraping-server, novnc and websockify (scripts/install-deps)');
}

// CPU seconds (user + system) of one process so far.
function cpuSeconds(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;
}

// CPU seconds of a process and its children (websockify serves each
// connection from a child of its own).
function treeCpuSeconds(pid) {
  let total = cpuSeconds(pid);
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const text = readFileSync(`/proc/${e}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      if (Number(f[1]) === pid) total += (Number(f[11]) + Number(f[12])) / CLK_TCK;
    } catch { /* gone meanwhile */ }
  }
  return total;
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Math.round(Number(m[1]) / 1024) : 0;
}

// Runs in the page before its scripts: reads the frame number from the top
// band of every picture shown, and counts the JPEG frames that arrive.
function benchHook() {
  const B = { samples: [], received: 0, receivedBytes: 0, on: false };
  window.__bench = B;
  const BITS = 24;
  // n from one row of RGBA pixels through the blocks' centres, or -1.
  const decodeRow = (d, width) => {
    const blockW = width / (2 * BITS);
    const bits = [];
    for (let i = 0; i < 2 * BITS; i++) {
      const x = Math.floor(i * blockW + blockW / 2) * 4;
      bits.push(d[x] * 0.3 + d[x + 1] * 0.59 + d[x + 2] * 0.11 > 128 ? 1 : 0);
    }
    let n = 0;
    for (let i = 0; i < BITS; i++) {
      if (bits[i] === bits[i + BITS]) return -1; // not a clean frame
      n = n * 2 + bits[i];
    }
    return n;
  };
  let scratch = null;
  const fromVideo = (v) => {
    const w = v.videoWidth;
    const h = v.videoHeight;
    if (!w || !h) return -1;
    if (!scratch || scratch.width !== w) scratch = new OffscreenCanvas(w, 1);
    const g = scratch.getContext('2d', { willReadFrequently: true });
    const y = Math.floor((30 * h) / 1080);
    g.drawImage(v, 0, y, w, 1, 0, 0, w, 1);
    return decodeRow(g.getImageData(0, 0, w, 1).data, w);
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function drawImage(...a) {
    const r = draw.apply(this, a);
    if (B.on && this.canvas.id === 'canvas') {
      const t = Date.now();
      const w = this.canvas.width;
      const y = Math.floor((30 * this.canvas.height) / 1080);
      B.samples.push({ n: decodeRow(this.getImageData(0, y, w, 1).data, w), t });
    }
    return r;
  };
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function createDataChannel(label, opts) {
    const dc = create.call(this, label, opts);
    if (label === 'video') {
      dc.addEventListener('message', (ev) => {
        if (!B.on || !(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 14) return;
        const v = new DataView(ev.data);
        B.receivedBytes += ev.data.byteLength;
        if (v.getUint8(0) === 1 && v.getUint8(13) === 0 && v.getUint16(5) === v.getUint16(7) - 1) B.received++;
      });
    }
    return dc;
  };
  // On the relay every message is sealed: count the bytes that arrive.
  const RealWebSocket = WebSocket;
  const opened = function WebSocket(url, protocols) {
    const ws = protocols === undefined ? new RealWebSocket(url) : new RealWebSocket(url, protocols);
    if (String(url).includes('/ws/relay')) {
      ws.addEventListener('message', (ev) => {
        if (!B.on || typeof ev.data === 'string') return;
        B.receivedBytes += ev.data.byteLength ?? ev.data.size ?? 0;
      });
    }
    return ws;
  };
  opened.prototype = RealWebSocket.prototype;
  Object.assign(opened, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket = opened;
  window.__benchStart = () => {
    B.samples = [];
    B.received = 0;
    B.receivedBytes = 0;
    B.on = true;
    const v = document.getElementById('video');
    if (v && !v.hidden && typeof v.requestVideoFrameCallback === 'function') {
      const tick = () => {
        if (!B.on) return;
        const t = Date.now();
        B.samples.push({ n: fromVideo(v), t });
        v.requestVideoFrameCallback(tick);
      };
      v.requestVideoFrameCallback(tick);
    }
  };
  // Pictures drawn by a page that is not ours (noVNC): the canvas matching
  // `selector` is read at every animation frame, and a sample kept when the
  // number changes.
  window.__benchStartRaf = (selector) => {
    window.__benchStart();
    let last = -2;
    const tick = () => {
      if (!B.on) return;
      const c = document.querySelector(selector);
      if (c && c.width && c.height) {
        const g = c.getContext('2d', { willReadFrequently: true });
        const y = Math.floor((30 * c.height) / 1080);
        const n = decodeRow(g.getImageData(0, y, c.width, 1).data, c.width);
        if (n !== last) B.samples.push({ n, t: Date.now() });
        last = n;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  // Keystroke to glyph: each keydown is noted; every picture shown after it
  // is compared with the picture before it over the terminal's first text
  // line, and the first that differs in enough pixels ends the measurement.
  const K = { pending: null, results: [], base: null };
  B.keys = K;
  window.addEventListener('keydown', () => {
    if (K.armed) { K.pending = performance.now(); K.armed = false; }
  }, true);
  const region = { x: 0, y: 0, w: 960, h: 64 };
  const luma = (d) => {
    const out = new Uint8Array(d.length / 4);
    for (let i = 0, j = 0; i < d.length; i += 4, j++) out[j] = (d[i] * 77 + d[i + 1] * 150 + d[i + 2] * 29) >> 8;
    return out;
  };
  let kscratch = null;
  const readRegion = (src) => {
    const w = src.videoWidth || src.width;
    const h = src.videoHeight || src.height;
    if (!w || !h) return null;
    if (!kscratch) kscratch = new OffscreenCanvas(region.w, region.h);
    const g = kscratch.getContext('2d', { willReadFrequently: true });
    g.drawImage(src, region.x, region.y, region.w, region.h, 0, 0, region.w, region.h);
    return luma(g.getImageData(0, 0, region.w, region.h).data);
  };
  const differs = (a, b) => {
    let n = 0;
    for (let i = 0; i < a.length; i++) if (Math.abs(a[i] - b[i]) > 64 && ++n >= 12) return true;
    return false;
  };
  const onPicture = (src) => {
    const now = performance.now();
    const cur = readRegion(src);
    if (!cur) return;
    if (K.pending !== null && K.base && differs(cur, K.base)) {
      K.results.push(now - K.pending);
      K.pending = null;
    }
    if (K.pending === null) K.base = cur;
  };
  // `selector`: the element showing the picture (a canvas, or a video whose
  // frames are taken as they are presented).
  window.__keysStart = (selector) => {
    K.results = [];
    K.on = true;
    const src = () => document.querySelector(selector);
    const el0 = src();
    if (el0 instanceof HTMLVideoElement && typeof el0.requestVideoFrameCallback === 'function') {
      const tick = () => { if (!K.on) return; onPicture(el0); el0.requestVideoFrameCallback(tick); };
      el0.requestVideoFrameCallback(tick);
      // A video presents no frame while nothing changes: the base is taken now.
      K.base = readRegion(el0);
    } else {
      const tick = () => { if (!K.on) return; const c = src(); if (c) onPicture(c); requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    }
  };
  // Arms the probe for the next keydown; answers whether the last one was seen.
  window.__keysArm = () => { K.pending = null; K.armed = true; };
  window.__keysState = () => ({ pending: K.pending !== null, done: K.results.length });
  window.__keysStop = () => { K.on = false; return K.results; };
  window.__benchStop = () => {
    B.on = false;
    return { samples: B.samples, received: B.received, receivedBytes: B.receivedBytes };
  };
}

const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null);
const round1 = (v) => (v === null || v === undefined ? null : Math.round(v * 10) / 10);

// Types KEYS keys into the page (focused on `focusSelector`) one at a
// time, each once the last one's glyph has shown (or after 2 s), and returns
// the keystroke-to-glyph times the page measured.
async function typeKeys(page, focusSelector, pictureSelector) {
  await page.focus(focusSelector);
  await page.evaluate((sel) => window.__keysStart(sel), pictureSelector);
  await sleep(1000);
  let missed = 0;
  let typed = 0;
  for (let i = 0; i < KEYS; i++) {
    // A full line is killed (cat reads a line at a time; the tty erases it).
    if (typed >= 30) {
      // Not armed: its picture change becomes the next key's base.
      await page.keyboard.press('Control+U');
      await sleep(500);
      typed = 0;
    }
    await page.evaluate(() => window.__keysArm());
    await page.keyboard.press(String.fromCharCode(97 + (i % 26)));
    typed++;
    const t0 = Date.now();
    for (;;) {
      const st = await page.evaluate(() => window.__keysState());
      if (!st.pending) break;
      if (Date.now() - t0 > 2000) { missed++; break; }
      await sleep(5);
    }
    await sleep(150 + Math.floor(Math.random() * 50));
  }
  const times = (await page.evaluate(() => window.__keysStop())).map((x) => Math.round(x * 10) / 10).sort((a, b) => a - b);
  return {
    keys: KEYS, measured: times.length, missed,
    keystroke_to_glyph_ms: { median: round1(pct(times, 0.5)), p90: round1(pct(times, 0.9)), min: round1(times[0] ?? null), max: round1(times[times.length - 1] ?? null) },
  };
}

// An xterm over the whole screen running cat, on top of the (stopped)
// animation; no window manager, so the keyboard follows the pointer, which
// is anywhere over it.
async function startTerm(dir, xvfb) {
  const term = new Proc('xterm', '/usr/bin/xterm', ['-geometry', '120x40+0+0', '-fa', 'DejaVu Sans Mono', '-fs', '22',
    '-bg', 'black', '-fg', 'white', '+sb', '-e', 'cat'], { env: { DISPLAY: xvfb.display }, logDir: dir });
  await sleep(1500);
  return term;
}

async function runMode(mode, ctx) {
  const { anim } = ctx;
  if (!isIdle(mode) && !isKeys(mode)) return runModeInner(mode, ctx);
  process.kill(anim.pid, 'SIGSTOP');
  let term;
  try {
    if (isKeys(mode)) term = await startTerm(ctx.dir, ctx.xvfb);
    return codecOf(mode) === 'vnc' ? await runVnc({ ...ctx, mode, term }) : await runModeInner(mode, { ...ctx, term });
  } finally {
    if (term) await term.stop();
    process.kill(anim.pid, 'SIGCONT');
  }
}

async function runModeInner(mode, { dir, xvfb, devserver, browser, drawn }) {
  const logDir = join(dir, mode);
  mkdirSync(logDir, { recursive: true });
  const codec = codecOf(mode);
  const relay = isRelay(mode);
  const agent = await startAgent({
    server: devserver.url, display: xvfb.display, logDir, binary: BIN,
    args: ['--name', 'bench-pc', '--video', codec, '--fps', String(FPS[codec]), '--scale', '1', '--audio', 'off'],
  });
  // The notice bar sits over the animation's barcode at the top of the
  // screen: off, through the agent's local control API.
  execFileSync(join(dirname(dirname(BIN)), 'orv-remote-ctl', 'orv-remote-ctl'), ['--data', agent.dataDir, 'bar', 'off']);
  const page = await browser.newPage();
  try {
    await page.goto(viewerUrl(devserver.url, { device: agent.id, passcode: agent.state().auto_passcode, video: codec === 'jpeg' ? 'jpeg' : undefined, relay }));
    await waitFor(async () => {
      const s = await page.evaluate(() => window.orvViewer.state);
      if (s.phase === 'closed') throw new Error(`viewer closed: ${s.message}`);
      return s.authed && s.framesDrawn > 0;
    }, { timeout: 60000, what: 'admission and a first frame' });
    const { video, transport } = await page.evaluate(() => window.orvViewer.state);
    if (video !== codec) throw new Error(`the session runs ${video}, not ${codec}`);
    // (the idle and keys rows only note it: a loaded machine can miss the WebRTC set-up time)
    if ((transport === 'relay') !== relay && !isIdle(mode) && !isKeys(mode)) throw new Error(`the session runs over ${transport}`);
    await sleep(WARMUP * 1000);
    if (isKeys(mode)) {
      const shown = codec === 'h264' && transport !== 'relay' ? '#video' : '#canvas';
      const k = await typeKeys(page, '#stage', shown);
      return { mode, fps_setting: FPS[codec], transport, ...k };
    }
    if (isIdle(mode)) {
      const a = { at: performance.now(), cpu: cpuSeconds(agent.pid), xvfb: cpuSeconds(xvfb.pid) };
      await sleep(SECONDS * 1000);
      const b = { at: performance.now(), cpu: cpuSeconds(agent.pid), xvfb: cpuSeconds(xvfb.pid) };
      const secs = (b.at - a.at) / 1000;
      const last = await page.evaluate(() => window.orvViewer.state.lastStats);
      return {
        mode, fps_setting: FPS[codec], transport, seconds: round1(secs),
        agent_cpu_pct_of_one_core: Math.round(((b.cpu - a.cpu) / secs) * 1000) / 10,
        xvfb_cpu_pct_of_one_core: Math.round(((b.xvfb - a.xvfb) / secs) * 1000) / 10,
        last_host_stats: last,
      };
    }

    const snap = async () => ({
      at: performance.now(),
      agentCpu: cpuSeconds(agent.pid),
      xvfbCpu: cpuSeconds(xvfb.pid),
      state: await page.evaluate(() => ({ framesDrawn: window.orvViewer.state.framesDrawn, lastStats: window.orvViewer.state.lastStats })),
      stats: await page.evaluate(() => window.orvViewer.getStats()),
    });
    const a = await snap();
    await page.evaluate(() => window.__benchStart());
    const hostStats = [];
    const timer = setInterval(async () => {
      const s = await page.evaluate(() => window.orvViewer.state.lastStats).catch(() => null);
      if (s && hostStats[hostStats.length - 1] !== JSON.stringify(s)) hostStats.push(JSON.stringify(s));
    }, 1000);
    await sleep(SECONDS * 1000);
    clearInterval(timer);
    const rec = await page.evaluate(() => window.__benchStop());
    const b = await snap();
    const secs = (b.at - a.at) / 1000;
    const rss = rssMiB(agent.pid);

    const { seen, lat, unreadable } = readSamples(rec.samples, drawn);
    const enc = hostStats.map((s) => JSON.parse(s));
    const avg = (k) => (enc.length ? enc.reduce((sum, s) => sum + (Number(s[k]) || 0), 0) / enc.length : null);
    // The video track's figures come from the receiver's statistics; JPEG and
    // everything on the relay are counted in the page.
    const track = codec === 'h264' && !relay;
    const result = {
      mode,
      fps_setting: FPS[codec],
      seconds: round1(secs),
      received_fps: relay ? undefined : round1(track ? (b.stats.framesReceived - a.stats.framesReceived) / secs : rec.received / secs),
      decoded_fps: round1(track ? (b.stats.framesDecoded - a.stats.framesDecoded) / secs : (b.state.framesDrawn - a.state.framesDrawn) / secs),
      distinct_frames_shown_fps: round1(seen.size / secs),
      received_mbit_s: round1(track ? ((b.stats.bytesReceived - a.stats.bytesReceived) * 8) / secs / 1e6 : (rec.receivedBytes * 8) / secs / 1e6),
      host_sent_fps: round1(avg('fps')),
      host_kbps: Math.round(avg('kbps') ?? 0),
      host_capture_ms: round1(avg('capture_ms')),
      host_encode_ms: codec === 'h264' ? round1(avg('encode_ms')) : undefined,
      encoder: enc.length ? enc[enc.length - 1].enc : undefined,
      agent_cpu_pct_of_one_core: round1(((b.agentCpu - a.agentCpu) / secs) * 100),
      xvfb_cpu_pct_of_one_core: round1(((b.xvfbCpu - a.xvfbCpu) / secs) * 100),
      agent_rss_mib: rss,
      latency_ms: latencySummary(lat),
      unreadable_pictures: unreadable,
    };
    return result;
  } catch (e) {
    process.stderr.write(`----- agent log (${mode})\n${agent.tail(200)}\n----- browser\n${browser.tail(50)}\n`);
    throw e;
  } finally {
    await page.close().catch(() => {});
    await agent.stop();
  }
}

// The distinct frame numbers the page showed, and for each the time from
// the animation drawing it to its first showing.
function readSamples(samples, drawn) {
  const seen = new Set();
  const lat = [];
  let unreadable = 0;
  for (const s of samples) {
    if (s.n < 0) { unreadable++; continue; }
    if (seen.has(s.n)) continue;
    seen.add(s.n);
    const t = drawn.get(s.n);
    if (t !== undefined) lat.push(s.t - t / 1000);
  }
  lat.sort((x, y) => x - y);
  return { seen, lat, unreadable };
}

function latencySummary(lat) {
  return {
    samples: lat.length, min: round1(lat[0] ?? null), median: round1(pct(lat, 0.5)), p90: round1(pct(lat, 0.9)),
    p95: round1(pct(lat, 0.95)), max: round1(lat[lat.length - 1] ?? null),
  };
}

// A free TCP port on 127.0.0.1.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The reference: x0vncserver on the same display, noVNC in the same browser.
async function runVnc({ dir, xvfb, browser, drawn, mode = 'vnc' }) {
  const logDir = join(dir, mode);
  mkdirSync(logDir, { recursive: true });
  const rfbPort = await freePort();
  const wsPort = await freePort();
  const server = new Proc('x0vncserver', '/usr/bin/X0tigervnc',
    ['-display', xvfb.display, '-rfbport', String(rfbPort), '-SecurityTypes', 'None', '-localhost=1', '-AlwaysShared=1'], { logDir });
  const proxy = new Proc('websockify', '/usr/bin/websockify', ['--web', NOVNC, `127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`], { logDir });
  const page = await browser.newPage();
  try {
    await waitFor(async () => {
      try {
        return (await fetch(`http://127.0.0.1:${wsPort}/vnc_lite.html`)).ok;
      } catch { return false; }
    }, { timeout: 20000, what: 'websockify serving noVNC' });
    await page.goto(`http://127.0.0.1:${wsPort}/vnc_lite.html?host=127.0.0.1&port=${wsPort}&scale=false`);
    await waitFor(() => page.evaluate(() => {
      const c = document.querySelector('#screen canvas');
      return !!(c && c.width === 1920 && c.height === 1080);
    }), { timeout: 30000, what: 'the noVNC canvas at the desktop size' });
    await sleep(WARMUP * 1000);
    if (isKeys(mode)) {
      await page.click('#screen canvas', { position: { x: 400, y: 400 } });
      return { mode, ...(await typeKeys(page, '#screen canvas', '#screen canvas')) };
    }
    const snap = () => ({ at: performance.now(), server: cpuSeconds(server.pid), proxy: treeCpuSeconds(proxy.pid), xvfb: cpuSeconds(xvfb.pid) });
    const a = snap();
    await page.evaluate(() => window.__benchStartRaf('#screen canvas'));
    await sleep(SECONDS * 1000);
    const rec = await page.evaluate(() => window.__benchStop());
    const b = snap();
    const secs = (b.at - a.at) / 1000;
    const { seen, lat, unreadable } = readSamples(rec.samples, drawn);
    return {
      mode: 'vnc',
      seconds: round1(secs),
      distinct_frames_shown_fps: round1(seen.size / secs),
      server_cpu_pct_of_one_core: round1(((b.server - a.server) / secs) * 100),
      proxy_cpu_pct_of_one_core: round1(((b.proxy - a.proxy) / secs) * 100),
      xvfb_cpu_pct_of_one_core: round1(((b.xvfb - a.xvfb) / secs) * 100),
      server_rss_mib: rssMiB(server.pid),
      latency_ms: latencySummary(lat),
      unreadable_pictures: unreadable,
    };
  } catch (e) {
    process.stderr.write(`----- x0vncserver\n${server.tail(50)}\n----- websockify\n${proxy.tail(50)}\n----- browser\n${browser.tail(50)}\n`);
    throw e;
  } finally {
    await page.close().catch(() => {});
    await proxy.stop();
    await server.stop();
  }
}

// Each of our rows against the reference: frame rate, latency and the CPU
// each shown frame cost (agent against x0vncserver).
function ratios(results) {
  const ref = results.find((r) => r.mode === 'vnc');
  const keysRef = results.find((r) => r.mode === 'keys-vnc');
  const keyRatios = keysRef ? results.filter((r) => isKeys(r.mode) && r.mode !== 'keys-vnc').map((r) => ({
    mode: r.mode,
    keystroke_median_ratio: keysRef.keystroke_to_glyph_ms.median ? Math.round((r.keystroke_to_glyph_ms.median / keysRef.keystroke_to_glyph_ms.median) * 100) / 100 : null,
  })) : [];
  if (!ref) return keyRatios.length ? keyRatios : undefined;
  const perFrame = (cpu, fps) => (fps > 0 ? cpu / fps : null);
  const refCost = perFrame(ref.server_cpu_pct_of_one_core, ref.distinct_frames_shown_fps);
  const div = (a, b) => (a === null || b === null || !b ? null : Math.round((a / b) * 100) / 100);
  return results.filter((r) => r.mode !== 'vnc' && !isIdle(r.mode) && !isKeys(r.mode)).map((r) => ({
    mode: r.mode,
    fps_setting: r.fps_setting,
    shown_fps_ratio: div(r.distinct_frames_shown_fps, ref.distinct_frames_shown_fps),
    median_latency_ratio: div(r.latency_ms.median, ref.latency_ms.median),
    p90_to_reference_p95: div(r.latency_ms.p90, ref.latency_ms.p95),
    cpu_per_shown_frame_ratio: div(perFrame(r.agent_cpu_pct_of_one_core, r.distinct_frames_shown_fps), refCost),
  })).concat(keyRatios);
}

async function main() {
  const dir = join('/tmp', `orv-bench-e2e-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  const procs = [];
  let ok = false;
  const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  let browser;
  try {
    const xvfb = await startXvfb({ width: W, height: H, logDir: dir });
    procs.push(xvfb);
    const drawn = new Map();
    const anim = new Proc('anim', buildX11Program('anim', join(HERE, 'anim.c')), [String(ANIM_FPS)], { env: { DISPLAY: xvfb.display }, logDir: dir });
    procs.push(anim);
    anim.listeners.add((l) => {
      const m = /^(\d+) (\d+)$/.exec(l);
      if (m) {
        drawn.set(Number(m[1]), Number(m[2]));
        if (drawn.size > 20000) drawn.delete(drawn.keys().next().value);
      }
    });
    await anim.waitLine(/^1 \d+$/, { what: 'the first animation frame' });
    const devserver = await startDevserver({ logDir: dir });
    procs.push(devserver);
    browser = await Browser.start({ logDir: dir });
    await browser.ctx.addInitScript(benchHook);

    const results = [];
    for (const mode of MODES) {
      const at = codecOf(mode) === 'vnc' ? '' : ` at ${FPS[codecOf(mode)]} fps`;
      process.stderr.write(`bench: ${mode}${at}, ${WARMUP} s warm-up, ${isKeys(mode) ? `${KEYS} keys` : `${SECONDS} s measured`}\n`);
      const r = mode === 'vnc' ? await runVnc({ dir, xvfb, browser, drawn }) : await runMode(mode, { dir, xvfb, devserver, browser, drawn, anim });
      process.stderr.write(`${JSON.stringify(r, null, 2)}\n`);
      results.push(r);
    }
    const cpu = cpus()[0]?.model || '?';
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    const out = {
      date: new Date().toISOString(), host: hostname(), cpu, cpus: cpus().length, load_average_before: loadBefore,
      load_average_after: load, agent: relative(ROOT, BIN), screen: `${W}x${H}`, animation_fps: ANIM_FPS, results,
      against_vnc: ratios(results),
    };
    mkdirSync(dirname(OUT), { recursive: true });
    writeFileSync(OUT, `${JSON.stringify(out, null, 2)}\n`);
    console.log(JSON.stringify(out, null, 2));
    ok = true;
  } finally {
    if (browser) await browser.close();
    for (const p of procs.reverse()) await p.stop();
    if (ok) rmSync(dir, { recursive: true, force: true });
    else process.stderr.write(`bench: logs kept in ${dir}\n`);
  }
}

main().catch((e) => {
  process.stderr.write(`bench: ${e.stack || e.message}\n`);
  process.exit(1);
});
