// File-transfer benchmark: download and upload throughput over the viewer's
// "file" data channel on loopback, against the same file fetched with curl
// from a loopback HTTPS server (an encrypted stream, as DTLS is).
//
// The rig is the end-to-end one (tests/e2e/lib): a private network namespace
// holding only loopback, Xvfb, the development server, the release agent and
// the browser viewer in headless Chromium. The viewer page gets admitted with
// its own modules; the benchmark then drives the "file" channel from page
// script: "get" (the page counts the bytes and checks the chunk order),
// "put" of bytes generated in the page in chunks of 16000 to 64 KiB paced on
// bufferedAmount, and "put_done". A small first run checks the SHA-256 of
// both directions end to end; then every size in BENCH_SIZES is timed, each
// with an agent of its own, so that its VmHWM belongs to that size alone.
//
//   node bench/files/run.mjs
//
// Needs the packages of tests/e2e (npm ci there) and tools/devserver, curl,
// openssl, and the release agent (cmake --preset release, target
// orv-remote-host), or ORV_HOST_BINARY=path. Settings by environment:
// BENCH_SIZES (MiB, comma-separated, default 256,1024), BENCH_CHECK_MIB (the
// size of the checked run, default 16; 0 skips it), BENCH_OUT (default
// bench/results/files.json), BENCH_PERF (a folder: each timed transfer is
// recorded there with `perf record -g` on the agent, as download-MIB.data and
// upload-MIB.data).
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, readSync, rmSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { cpus, hostname } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { enterPrivateNetwork, netnsStatus } from '../../tests/e2e/lib/netns.mjs';
import {
  Browser, Proc, ROOT, startAgent, startDevserver, startXvfb, viewerUrl, waitFor,
} from '../../tests/e2e/lib/harness.mjs';

enterPrivateNetwork();

const HERE = dirname(fileURLToPath(import.meta.url));
const BIN = process.env.ORV_HOST_BINARY || join(ROOT, 'build', 'release', 'cmd', 'orv-remote-host', 'orv-remote-host');
const SIZES = (process.env.BENCH_SIZES || '256,1024').split(',').map(Number).filter((n) => n > 0);
const CHECK_MIB = Number(process.env.BENCH_CHECK_MIB ?? 16);
const OUT = process.env.BENCH_OUT || join(ROOT, 'bench', 'results', 'files.json');
const MIB = 1 << 20;
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const round1 = (v) => (v === null || v === undefined ? null : Math.round(v * 10) / 10);
const round3 = (v) => (v === null || v === undefined ? null : Math.round(v * 1000) / 1000);

function fail(msg) {
  process.stderr.write(`bench: ${msg}\n`);
  process.exit(2);
}

if (netnsStatus() === 'none') fail('no private network namespace (neither `unshare -n` nor `unshare -rn` works)');
if (!existsSync(BIN)) fail(`agent binary ${BIN} is missing (cmake --preset release; build orv-remote-host), or set ORV_HOST_BINARY`);
for (const cmd of ['curl', 'openssl']) {
  if (spawnSync('sh', ['-c', `command -v ${cmd}`]).status !== 0) fail(`${cmd} is not installed`);
}

// CPU seconds (user + system) of one process so far.
function cpuSeconds(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;
}

// CPU seconds of each thread of a process so far, by thread id, with its name.
function threadTimes(pid) {
  const out = new Map();
  let tids = [];
  try { tids = readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tids) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      out.set(tid, { name, cpu: (Number(f[11]) + Number(f[12])) / CLK_TCK });
    } catch { /* the thread ended */ }
  }
  return out;
}

// The CPU each thread name took between two threadTimes() snapshots, in
// cores over `secs`, busiest first (names that took less than 0.1 % of a core
// left out). Threads the agent starts keep its name, "orv-remote-host".
function threadCores(before, after, secs) {
  const byName = new Map();
  for (const [tid, t] of after) {
    const d = t.cpu - (before.get(tid)?.cpu ?? 0);
    byName.set(t.name, (byName.get(t.name) ?? 0) + d);
  }
  return Object.fromEntries([...byName].filter(([, c]) => c / secs >= 0.001).sort((a, b) => b[1] - a[1])
    .map(([n, c]) => [n, round3(c / secs)]));
}

// VmRSS and VmHWM in MiB.
function memory(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`${k}:\\s+(\\d+) kB`).exec(text)?.[1] ?? 0);
  return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}

// Measures one process while `work` runs: CPU in cores over the wall time,
// resident memory sampled every 100 ms, and the high-water mark at the end.
async function measured(pid, work, profile) {
  let perf = null;
  if (profile && process.env.BENCH_PERF) {
    mkdirSync(process.env.BENCH_PERF, { recursive: true });
    perf = new Proc(`perf-${profile}`, 'perf', ['record', '-g', '-F', '499', '-p', String(pid), '-o',
      join(process.env.BENCH_PERF, `${profile}.data`)], { logDir: process.env.BENCH_PERF });
    await sleep(500);
  }
  const rss = [];
  const before = memory(pid).rss;
  const timer = setInterval(() => { try { rss.push(memory(pid).rss); } catch { /* gone */ } }, 100);
  const cpu0 = cpuSeconds(pid);
  const threads0 = threadTimes(pid);
  const t0 = performance.now();
  let result;
  try {
    result = await work();
  } finally {
    clearInterval(timer);
    if (perf) {
      perf.child.kill('SIGINT');
      await perf.exitPromise;
    }
  }
  const secs = (performance.now() - t0) / 1000;
  const cpu = cpuSeconds(pid) - cpu0;
  const threads = threadCores(threads0, threadTimes(pid), secs);
  const mem = memory(pid);
  const sorted = [...rss].sort((a, b) => a - b);
  return {
    result,
    wall_s: round3(secs),
    cpu_cores: round3(cpu / secs),
    threads,
    rss_mib: {
      before: round1(before), median: round1(sorted[Math.floor(sorted.length / 2)] ?? null), max: round1(sorted[sorted.length - 1] ?? null),
      after: round1(mem.rss), hwm: round1(mem.hwm), samples: rss.length,
    },
  };
}

// A file of `mib` MiB that does not compress or repeat: random 1 MiB blocks,
// each with its index in front. Returns its SHA-256.
function makeFile(path, mib) {
  const h = createHash('sha256');
  const block = randomBytes(MIB);
  const fd = openSync(path, 'w');
  try {
    for (let i = 0; i < mib; i++) {
      block.writeUInt32BE(i, 0);
      h.update(block);
      writeSync(fd, block);
    }
  } finally {
    closeSync(fd);
  }
  return h.digest('hex');
}

function sha256File(path) {
  const h = createHash('sha256');
  const fd = openSync(path, 'r');
  const buf = Buffer.alloc(4 * MIB);
  try {
    for (;;) {
      const n = readSync(fd, buf, 0, buf.length, null);
      if (n === 0) break;
      h.update(buf.subarray(0, n));
    }
  } finally {
    closeSync(fd);
  }
  return h.digest('hex');
}

// Runs in the page before its scripts: keeps the viewer's "file" channel and
// defines the two transfers the benchmark drives.
function fileHook() {
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function createDataChannel(label, opts) {
    const dc = create.call(this, label, opts);
    if (label === 'file') window.__fileDc = dc;
    return dc;
  };

  // The next text reply of transfer `id` whose "t" is one of `types`.
  const reply = (dc, id, types) => new Promise((resolve) => {
    const on = (ev) => {
      if (typeof ev.data !== 'string') return;
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      if (m.id !== id || !types.includes(m.t)) return;
      dc.removeEventListener('message', on);
      resolve(m);
    };
    dc.addEventListener('message', on);
  });

  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const digest = async (parts, total) => {
    const all = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.byteLength;
    }
    return hex(await crypto.subtle.digest('SHA-256', all));
  };

  // Downloads `path`; counts the payload bytes, checks the chunk headers, and
  // with `keep` hashes what arrived.
  window.__fileGet = async (path, id, keep) => {
    const dc = window.__fileDc;
    const parts = keep ? [] : null;
    let bytes = 0;
    let next = 0;
    let biggest = 0;
    let bad = '';
    let tFirst = 0;
    const onChunk = (ev) => {
      if (typeof ev.data === 'string') return;
      const v = new DataView(ev.data);
      if (ev.data.byteLength < 9 || v.getUint8(0) !== 2 || v.getUint32(1) !== id) return;
      if (!tFirst) tFirst = performance.now();
      const seq = v.getUint32(5);
      if (seq !== next && !bad) bad = `chunk ${seq} arrived where ${next} was due`;
      next++;
      const n = ev.data.byteLength - 9;
      bytes += n;
      if (n > biggest) biggest = n;
      if (parts) parts.push(new Uint8Array(ev.data, 9));
    };
    dc.addEventListener('message', onChunk);
    const end = reply(dc, id, ['get_done', 'get_err']);
    const start = reply(dc, id, ['get_start', 'get_err']);
    const t0 = performance.now();
    dc.send(JSON.stringify({ t: 'get', path, id }));
    const s = await start;
    const done = await end;
    const t1 = performance.now();
    dc.removeEventListener('message', onChunk);
    if (s.t === 'get_err' || done.t === 'get_err') throw new Error(`get: ${done.error || s.error}`);
    return {
      ms: t1 - t0, firstChunkMs: tFirst - t0, bytes, chunks: next, biggest, bad, size: s.size, done,
      sha256: parts ? await digest(parts, bytes) : null,
    };
  };

  // Uploads `size` bytes generated here as `name` into `dir`, in chunks of
  // 16000 to 65527 payload bytes (64 KiB messages at most), sending while
  // less than 4 MiB is queued and waiting for bufferedamountlow otherwise.
  window.__filePut = async (dir, name, id, size, keep) => {
    const dc = window.__fileDc;
    const LOW = 1 << 20;
    const HIGH = 4 << 20;
    const MAX = 65536 - 9;
    const MIN = 16000;
    dc.bufferedAmountLowThreshold = LOW;
    const block = new Uint8Array(MAX);
    let x = 0x9e3779b9 ^ id;
    for (let i = 0; i < block.length; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      block[i] = x & 0xff;
    }
    const parts = keep ? [] : null;
    const ready = reply(dc, id, ['put_ready', 'put_err']);
    const t0 = performance.now();
    dc.send(JSON.stringify({ t: 'put', id, name, dir, size }));
    const r = await ready;
    if (r.t !== 'put_ready') throw new Error(`put: ${r.error}`);
    const errs = [];
    const onErr = (ev) => {
      if (typeof ev.data !== 'string') return;
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      if (m.t === 'put_err' && m.id === id) errs.push(m.error);
    };
    dc.addEventListener('message', onErr);
    let sent = 0;
    let seq = 0;
    let waits = 0;
    while (sent < size) {
      if (dc.bufferedAmount > HIGH) {
        waits++;
        await new Promise((resolve) => dc.addEventListener('bufferedamountlow', resolve, { once: true }));
        if (dc.readyState !== 'open') throw new Error('the file channel closed during the upload');
      }
      const n = Math.min(size - sent, MIN + ((seq * 7919) % (MAX - MIN + 1)));
      const msg = new Uint8Array(9 + n);
      const v = new DataView(msg.buffer);
      v.setUint8(0, 3);
      v.setUint32(1, id);
      v.setUint32(5, seq);
      msg.set(block.subarray(0, n), 9);
      if (n >= 4) v.setUint32(9, seq); // no two chunks alike
      dc.send(msg);
      if (parts) parts.push(msg.subarray(9));
      sent += n;
      seq++;
    }
    const tSent = performance.now();
    const end = reply(dc, id, ['put_ok', 'put_err']);
    const sha = parts ? await digest(parts, sent) : null;
    dc.send(JSON.stringify(sha ? { t: 'put_done', id, sha256: sha } : { t: 'put_done', id }));
    const done = await end;
    const t1 = performance.now();
    dc.removeEventListener('message', onErr);
    if (done.t !== 'put_ok') errs.push(done.error);
    return { ms: t1 - t0, sendMs: tSent - t0, bytes: sent, chunks: seq, waits, errs, path: r.path, done, sha256: sha };
  };
}

// curl through the loopback HTTPS server: a download of `url` to /dev/null,
// or an upload of `file` (PUT).
function curl(url, upload) {
  const args = ['-sS', '-k', '--http1.1', '-o', '/dev/null', '-w', '%{size_download} %{size_upload} %{time_total}'];
  if (upload) args.push('-T', upload);
  const r = spawnSync('curl', [...args, url], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`curl: ${r.stderr}`);
  const [down, up, secs] = r.stdout.trim().split(' ').map(Number);
  return { bytes: upload ? up : down, secs };
}

async function reference(dir, file, size) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  const server = new Proc('https', process.execPath, [join(HERE, 'https-server.mjs'), key, cert, file], { logDir: dir });
  try {
    const port = (await server.waitLine(/^listening (\d+)$/, { what: 'the HTTPS server' }))[1];
    const url = `https://127.0.0.1:${port}/file`;
    curl(url); // warm: page cache, JIT
    const out = {};
    for (const [kind, upload] of [['download', null], ['upload', file]]) {
      const cpu0 = cpuSeconds(server.pid);
      const r = curl(url, upload);
      if (r.bytes !== size) throw new Error(`curl ${kind} moved ${r.bytes} bytes of ${size}`);
      out[kind] = {
        mb_s: round1(size / r.secs / 1e6), secs: round3(r.secs), server_cpu_cores: round3((cpuSeconds(server.pid) - cpu0) / r.secs),
      };
    }
    return out;
  } finally {
    await server.stop();
  }
}

// One agent, one admitted viewer; runs `fn(page, agent)`.
async function withViewer({ dir, tag, xvfb, devserver, browser }, fn) {
  const logDir = join(dir, tag);
  mkdirSync(logDir, { recursive: true });
  const agent = await startAgent({
    server: devserver.url, display: xvfb.display, logDir, binary: BIN,
    args: ['--name', 'bench-pc', '--video', 'jpeg', '--fps', '5', '--scale', '1', '--audio', 'off'],
  });
  const page = await browser.newPage();
  try {
    await page.goto(viewerUrl(devserver.url, { device: agent.id, passcode: agent.state().auto_passcode, video: 'jpeg' }));
    await waitFor(async () => {
      const s = await page.evaluate(() => ({ ...window.orvViewer.state, file: window.__fileDc?.readyState }));
      if (s.phase === 'closed') throw new Error(`viewer closed: ${s.message}`);
      return s.authed && s.file === 'open';
    }, { timeout: 60000, what: 'admission and an open file channel' });
    await sleep(1000); // the first frames and stats settle
    return await fn(page, agent);
  } catch (e) {
    process.stderr.write(`----- agent log (${tag})\n${agent.tail(200)}\n----- browser\n${browser.tail(50)}\n`);
    throw e;
  } finally {
    await page.close().catch(() => {});
    await agent.stop();
  }
}

// The checked run: both directions with SHA-256 compared end to end.
async function check(rig, dir) {
  const size = CHECK_MIB * MIB;
  const src = join(dir, `check-${CHECK_MIB}.bin`);
  const sha = makeFile(src, CHECK_MIB);
  const updir = join(dir, 'up-check');
  mkdirSync(updir);
  return withViewer({ ...rig, tag: 'check' }, async (page) => {
    const g = await page.evaluate(([p]) => window.__fileGet(p, 1, true), [src]);
    const problems = [];
    if (g.bytes !== size || g.size !== size || g.done.size !== size) problems.push(`get moved ${g.bytes} bytes (sizes ${g.size}/${g.done.size}) of ${size}`);
    if (g.sha256 !== sha || g.done.sha256 !== sha) problems.push(`get SHA-256: page ${g.sha256}, agent ${g.done.sha256}, file ${sha}`);
    if (g.bad) problems.push(`get: ${g.bad}`);
    if (g.biggest > 16000) problems.push(`get: a chunk of ${g.biggest} payload bytes`);
    if (g.done.chunks !== g.chunks) problems.push(`get_done counts ${g.done.chunks} chunks, ${g.chunks} arrived`);
    const p = await page.evaluate(([d, n]) => window.__filePut(d, 'up.bin', 2, n, true), [updir, size]);
    const onDisk = join(updir, 'up.bin');
    if (p.errs.length) problems.push(`put: ${p.errs.join('; ')}`);
    if (!existsSync(onDisk) || statSync(onDisk).size !== size) problems.push(`put: ${existsSync(onDisk) ? statSync(onDisk).size : 'no'} bytes on disk of ${size}`);
    else if (sha256File(onDisk) !== p.sha256 || p.done.sha256 !== p.sha256) problems.push(`put SHA-256: page ${p.sha256}, agent ${p.done.sha256}, disk ${sha256File(onDisk)}`);
    rmSync(src, { force: true });
    rmSync(updir, { recursive: true, force: true });
    if (problems.length) throw new Error(`the checked run failed:\n  ${problems.join('\n  ')}`);
    return { mib: CHECK_MIB, sha256_matched: true, download_chunks: g.chunks, upload_chunks: p.chunks };
  });
}

async function timed(rig, dir, mib) {
  const size = mib * MIB;
  const src = join(dir, `src-${mib}.bin`);
  process.stderr.write(`bench: writing a ${mib} MiB file\n`);
  makeFile(src, mib);
  const updir = join(dir, `up-${mib}`);
  mkdirSync(updir);
  try {
    process.stderr.write(`bench: ${mib} MiB through curl and HTTPS\n`);
    const ref = await reference(dir, src, size);
    process.stderr.write(`bench: ${mib} MiB over the data channel\n`);
    return await withViewer({ ...rig, tag: `size-${mib}` }, async (page, agent) => {
      const idle = await measured(agent.pid, () => sleep(3000));
      const down = await measured(agent.pid, () => page.evaluate(([p]) => window.__fileGet(p, 10, false), [src]), `download-${mib}`);
      const g = down.result;
      if (g.bytes !== size || g.done.size !== size || g.bad) throw new Error(`get: ${g.bytes} bytes of ${size} ${g.bad}`);
      if (g.biggest > 16000) throw new Error(`get: a chunk of ${g.biggest} payload bytes`);
      const up = await measured(agent.pid, () => page.evaluate(([d, n]) => window.__filePut(d, 'up.bin', 11, n, false), [updir, size]), `upload-${mib}`);
      const p = up.result;
      const onDisk = join(updir, 'up.bin');
      const written = existsSync(onDisk) ? statSync(onDisk).size : -1;
      if (p.errs.length || written !== size) throw new Error(`put: ${written} bytes on disk of ${size} ${p.errs.join('; ')}`);
      const dlMBs = size / (g.ms / 1000) / 1e6;
      const ulMBs = size / (p.ms / 1000) / 1e6;
      const strip = (m) => ({ wall_s: m.wall_s, agent_cpu_cores: m.cpu_cores, agent_threads_cpu_cores: m.threads, agent_rss_mib: m.rss_mib });
      return {
        mib,
        reference_https_curl: ref,
        agent_idle: { agent_cpu_cores: idle.cpu_cores, agent_rss_mib: round1(idle.rss_mib.after) },
        download: {
          mb_s: round1(dlMBs), ratio_to_reference: round3(dlMBs / ref.download.mb_s), chunks: g.chunks,
          first_chunk_ms: round1(g.firstChunkMs), ...strip(down),
        },
        upload: {
          mb_s: round1(ulMBs), ratio_to_reference_download: round3(ulMBs / ref.download.mb_s),
          ratio_to_reference_upload: round3(ulMBs / ref.upload.mb_s), chunks: p.chunks,
          page_waits_for_bufferedamountlow: p.waits, page_send_s: round3(p.sendMs / 1000), ...strip(up),
        },
      };
    });
  } finally {
    rmSync(src, { force: true });
    rmSync(updir, { recursive: true, force: true });
  }
}

async function main() {
  const dir = join('/tmp', `orv-bench-files-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  const procs = [];
  let ok = false;
  let browser;
  const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  try {
    const xvfb = await startXvfb({ width: 640, height: 480, logDir: dir });
    procs.push(xvfb);
    const devserver = await startDevserver({ logDir: dir });
    procs.push(devserver);
    browser = await Browser.start({ logDir: dir });
    await browser.ctx.addInitScript(fileHook);
    const rig = { dir, xvfb, devserver, browser };

    const checked = CHECK_MIB > 0 ? await check(rig, dir) : null;
    if (checked) process.stderr.write(`bench: checked run ${JSON.stringify(checked)}\n`);
    const results = [];
    for (const mib of SIZES) {
      const r = await timed(rig, dir, mib);
      process.stderr.write(`${JSON.stringify(r, null, 2)}\n`);
      results.push(r);
    }
    const out = {
      date: new Date().toISOString(), host: hostname(), cpu: cpus()[0]?.model || '?', cpus: cpus().length,
      load_average_before: loadBefore, load_average_after: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
      agent: relative(ROOT, BIN), browser: 'chromium', checked_run: checked, results,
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
