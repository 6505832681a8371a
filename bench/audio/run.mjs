// Sound benchmark: glass-to-ear latency of the device's sound and the agent's
// CPU for sound alone, end to end on one machine in a private network
// namespace holding only loopback.
//
// A private PulseAudio server with one null sink; a pacat stream into it,
// fed from here with silence at the real-time pace and a 1 kHz burst of
// 200 ms once a second (pacat asked for a 10 ms playback buffer, so a burst
// reaches the sink soon after it is written); a recorder of the sink's monitor
// with a 5 ms buffer notes when each burst starts in the sink. The release agent
// records the sink's monitor, as "system" sound, and sends Opus to one
// headless Chromium viewer, over WebRTC (the audio track) and over the relay
// (channel 5). In the page an analyser on the played stream is read every
// 2 ms; the first reading above the threshold after silence marks a burst
// heard. Latency is that moment minus the burst's start in the sink.
//
// Agent CPU for sound alone: the agent's CPU over the same still screen with
// the sound on, less the same time with it off (JPEG at 5 fps, 640 x 480).
//
//   node bench/audio/run.mjs [webrtc|relay ...]
//
// Settings by environment: BENCH_BURSTS (bursts measured per mode, default
// 20), BENCH_SECONDS (seconds of each CPU window, default 15), BENCH_OUT
// (default bench/results/audio.json), ORV_HOST_BINARY (default the release
// build).
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawn, execFileSync } from 'node:child_process';
import { cpus, hostname } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { enterPrivateNetwork, netnsStatus } from '../../tests/e2e/lib/netns.mjs';
import {
  Browser, ROOT, startAgent, startDevserver, startSoundServer, startXvfb, viewerUrl, waitFor,
} from '../../tests/e2e/lib/harness.mjs';

enterPrivateNetwork();

const BIN = process.env.ORV_HOST_BINARY || join(ROOT, 'build', 'release', 'cmd', 'orv-remote-host', 'orv-remote-host');
const BURSTS = Number(process.env.BENCH_BURSTS || 20);
const SECONDS = Number(process.env.BENCH_SECONDS || 15);
const OUT = process.env.BENCH_OUT || join(ROOT, 'bench', 'results', 'audio.json');
const MODES = process.argv.slice(2).length ? process.argv.slice(2) : ['webrtc', 'relay'];
const RATE = 48000;
const CHUNK_MS = 10;
const BURST_MS = 200;
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  process.stderr.write(`bench: ${msg}\n`);
  process.exit(2);
}

if (netnsStatus() === 'none') fail('no private network namespace (neither `unshare -n` nor `unshare -rn` works)');
if (!existsSync(BIN)) fail(`agent binary ${BIN} is missing (make release, or set ORV_HOST_BINARY)`);
for (const m of MODES) if (m !== 'webrtc' && m !== 'relay') fail(`unknown mode ${m} (webrtc or relay)`);

function cpuSeconds(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;
}

// When each burst starts in the sink: a recorder of the sink's monitor with a
// 5 ms buffer, read as it comes. Returns { onsets, stop() }.
function sinkWatcher(pulse) {
  const parec = spawn('parec', ['--format=s16le', `--rate=${RATE}`, '--channels=2', '--device=e2e.monitor',
    '--latency-msec=5', `--server=${pulse.server}`], { env: { ...process.env, ...pulse.env }, stdio: ['ignore', 'pipe', 'ignore'] });
  const onsets = [];
  const seen = { bytes: 0, peak: 0 };
  let frame = 0;
  let lastLoud = -RATE; // the last frame above the threshold
  let carry = Buffer.alloc(0);
  parec.stdout.on('data', (d) => {
    const now = Date.now();
    seen.bytes += d.length;
    const b = carry.length ? Buffer.concat([carry, d]) : d;
    const whole = b.length - (b.length % 4);
    for (let i = 0; i < whole; i += 4, frame++) {
      const v = Math.abs(b.readInt16LE(i));
      if (v > seen.peak) seen.peak = v;
      if (v <= 3000) continue;
      // A burst starts after at least 0.3 s without a loud sample. The moment
      // it was in the sink: the end of the chunk less the frames after it.
      if (frame - lastLoud > RATE * 0.3) onsets.push(now - ((whole - i) / 4 / RATE) * 1000);
      lastLoud = frame;
    }
    carry = b.subarray(whole);
  });
  return { onsets, seen, stop() { parec.kill(); } };
}

// A pacat stream into the sink, fed with silence and a burst when asked (its
// own buffering does not matter: the sink watcher times the bursts).
function feeder(pulse) {
  let stopped = false;
  const pacat = spawn('pacat', ['--playback', '--format=s16le', `--rate=${RATE}`, '--channels=2', '--device=e2e',
    '--latency-msec=10', `--server=${pulse.server}`], { env: { ...process.env, ...pulse.env }, stdio: ['pipe', 'ignore', 'pipe'] });
  let err = '';
  pacat.stderr.on('data', (d) => { err += d; });
  pacat.stdin.on('error', () => {}); // reported by the exit below
  pacat.on('exit', (code, sig) => {
    if (!stopped) process.stderr.write(`bench: pacat ended (${code ?? sig}): ${err}\n`);
  });
  const frames = (RATE * CHUNK_MS) / 1000;
  const silence = Buffer.alloc(frames * 4);
  let burstLeft = 0;
  let phase = 0;
  const tone = () => {
    const b = Buffer.alloc(frames * 4);
    for (let i = 0; i < frames; i++) {
      const v = Math.round(12000 * Math.sin(phase));
      phase += (2 * Math.PI * 1000) / RATE;
      b.writeInt16LE(v, i * 4);
      b.writeInt16LE(v, i * 4 + 2);
    }
    return b;
  };
  const start = Date.now();
  let sent = 0;
  const pump = () => {
    if (stopped) return;
    // Keep at most two chunks ahead of the clock.
    while ((sent - 2) * CHUNK_MS < Date.now() - start) {
      pacat.stdin.write(burstLeft > 0 ? tone() : silence);
      if (burstLeft > 0) burstLeft -= CHUNK_MS;
      sent++;
    }
    setTimeout(pump, 2);
  };
  pump();
  return {
    burst() {
      phase = 0;
      burstLeft = BURST_MS;
      return Date.now();
    },
    stop() {
      stopped = true;
      pacat.stdin.end();
      pacat.kill();
    },
  };
}

// In the page: watch the played sound; note when each burst is first heard.
function startListening() {
  const el = document.getElementById('audio');
  const stream = el && el.srcObject;
  if (!stream || stream.getAudioTracks().length === 0) return false;
  const ctx = new AudioContext({ latencyHint: 'interactive' });
  const an = ctx.createAnalyser();
  an.fftSize = 256;
  ctx.createMediaStreamSource(stream).connect(an);
  const buf = new Float32Array(an.fftSize);
  const heard = [];
  let loud = false;
  let quietSince = Date.now();
  setInterval(() => {
    an.getFloatTimeDomainData(buf);
    let peak = 0;
    for (const v of buf) peak = Math.max(peak, Math.abs(v));
    const now = Date.now();
    if (!loud && peak > 0.1 && now - quietSince > 300) {
      loud = true;
      heard.push(now);
    } else if (loud && peak < 0.02) {
      loud = false;
      quietSince = now;
    }
  }, 2);
  window.__heard = heard;
  ctx.resume();
  return true;
}

const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null);
const round1 = (v) => (v === null || v === undefined ? null : Math.round(v * 10) / 10);

async function runMode(mode, { dir, xvfb, devserver, pulse, browser }) {
  const logDir = join(dir, mode);
  mkdirSync(logDir, { recursive: true });
  const agent = await startAgent({
    server: devserver.url, display: xvfb.display, logDir, binary: BIN, env: { PULSE_SERVER: pulse.server },
    args: ['--name', 'bench-sound', '--video', 'jpeg', '--fps', '5', '--scale', '1', '--audio', 'on'],
  });
  const page = await browser.newPage();
  const feed = feeder(pulse);
  const sink = sinkWatcher(pulse);
  try {
    await page.goto(viewerUrl(devserver.url, { device: agent.id, passcode: agent.state().auto_passcode, video: 'jpeg', relay: mode === 'relay' }));
    await waitFor(async () => {
      const s = await page.evaluate(() => window.orvViewer.state);
      if (s.phase === 'closed') throw new Error(`viewer closed: ${s.message}`);
      return s.authed && s.framesDrawn > 0;
    }, { timeout: 60000, what: 'admission and a first frame' });
    const transport = await page.evaluate(() => window.orvViewer.state.transport);
    if ((transport === 'relay') !== (mode === 'relay')) throw new Error(`the session runs over ${transport}`);
    await waitFor(() => page.evaluate(startListening), { timeout: 20000, what: 'the sound on the page' });
    await sleep(2000);

    // Latency: bursts once a second, from their start in the sink to the page.
    for (let i = 0; i < BURSTS + 2; i++) {
      feed.burst();
      await sleep(1000);
    }
    await sleep(1000);
    const heard = await page.evaluate(() => window.__heard.slice());
    const lat = [];
    for (const w of sink.onsets.slice(2)) {
      const h = heard.find((t) => t >= w && t < w + 900);
      if (h !== undefined) lat.push(h - w);
    }
    lat.sort((a, b) => a - b);

    // CPU for sound alone: on, then off, over the same still screen.
    const cpuOver = async () => {
      const a = cpuSeconds(agent.pid);
      const t = performance.now();
      await sleep(SECONDS * 1000);
      return ((cpuSeconds(agent.pid) - a) / ((performance.now() - t) / 1000)) * 100;
    };
    const withSound = await cpuOver();
    await page.evaluate(() => window.orvViewer.sendCtrl({ t: 'audio', on: false }));
    await sleep(1000);
    const without = await cpuOver();
    return {
      mode,
      bursts: BURSTS,
      in_sink: Math.max(0, sink.onsets.length - 2),
      sink_recorded_s: round1(sink.seen.bytes / 4 / RATE),
      sink_peak: sink.seen.peak,
      heard: lat.length,
      latency_ms: { min: round1(lat[0] ?? null), median: round1(pct(lat, 0.5)), p90: round1(pct(lat, 0.9)), max: round1(lat[lat.length - 1] ?? null) },
      agent_cpu_pct_of_one_core: { sound_on: round1(withSound), sound_off: round1(without), sound_alone: round1(withSound - without) },
    };
  } catch (e) {
    process.stderr.write(`----- agent log (${mode})\n${agent.tail(200)}\n----- browser\n${browser.tail(50)}\n`);
    throw e;
  } finally {
    feed.stop();
    sink.stop();
    await page.close().catch(() => {});
    await agent.stop();
  }
}

async function main() {
  const dir = join('/tmp', `orv-bench-audio-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  const procs = [];
  let ok = false;
  const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  let browser;
  try {
    const xvfb = await startXvfb({ width: 640, height: 480, logDir: dir });
    procs.push(xvfb);
    const pulse = await startSoundServer({ logDir: dir, tone: false });
    procs.push(pulse);
    const devserver = await startDevserver({ logDir: dir });
    procs.push(devserver);
    browser = await Browser.start({ logDir: dir });
    const results = [];
    for (const mode of MODES) {
      process.stderr.write(`bench: sound over ${mode}, ${BURSTS} bursts, ${SECONDS} s CPU windows\n`);
      const r = await runMode(mode, { dir, xvfb, devserver, pulse, browser });
      process.stderr.write(`${JSON.stringify(r, null, 2)}\n`);
      results.push(r);
    }
    const out = {
      date: new Date().toISOString(), host: hostname(), cpu: cpus()[0]?.model || '?', cpus: cpus().length,
      load_average_before: loadBefore, load_average_after: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
      agent: relative(ROOT, BIN), sink_watcher_buffer_ms: 5, burst_ms: BURST_MS, results,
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
