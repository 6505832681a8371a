// Smoke run of the viewer page against a stand-in device, without the agent:
// the development server is started on a free port, a device is enrolled, a
// second Chromium page answers the viewer's offer and this script plays the
// device's side of the protocol (challenge, MAC check with node:crypto,
// auth_ok, JPEG chunks or a video track, cursor, stats, stills, clipboard,
// sound on an audio track with "audio_state" answers to "audio").
//
//   npm install --no-save playwright-core   (once, in web/viewer)
//   node dev/fake-host.mjs [jpeg|h264|sound|wrong|mitm|ask|noask|relay|fallback|nowebrtc|relaymedia] [--shot FILE.png]
//
// sound: the device offers sound (a tone on the audio track) and answers
// "audio" as the agent does: a bit rate alone in place, a new source with
// "off" then "on"; its microphone fails to start, to show the error. The
// other modes offer no sound, and the control must be greyed out.
//
// ask: no passcode; the viewer asks the person at the PC, is refused
// (timeout), asks again and is let in; then its input right is withdrawn and
// given back and the peers list changes. --shot also writes FILE-waiting.png
// and FILE-denied.png. noask: the device takes no requests; the button is
// greyed out and the passcode typed afterwards gets the viewer in.
//
// relay: the viewer is told to use the relay (relay=1); the device answers
// "relay" as the agent does: dials /ws/relay as the host, sends the challenge
// with its relay key in plain text, checks the proof over the nonce and both
// relay keys, derives the keys (ECDH P-256, HKDF-SHA-256 with the nonce as
// salt) and from then on speaks sealed AES-256-GCM frames on channels 1 to 5
// (node:crypto, not the viewer's code). The session then runs as in jpeg
// mode, plus a folder listing on the file channel and replayed, short and
// forged frames that the viewer must refuse. fallback: the device never
// answers the WebRTC offer, and the viewer must move to the relay by itself
// after its time-out. nowebrtc: the viewer page has no RTCPeerConnection.
//
// Uses Debian's /usr/bin/chromium (CHROMIUM overrides it); never downloads a
// browser. Exits non-zero when a check fails.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import {
  createCipheriv, createDecipheriv, createECDH, createHash, createHmac, hkdfSync, pbkdf2Sync, randomBytes, timingSafeEqual,
} from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const { chromium } = await import(process.env.PLAYWRIGHT_CORE || 'playwright-core');
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const DEVSERVER = join(ROOT, 'tools', 'devserver');
const require = createRequire(join(DEVSERVER, 'package.json'));
const helpers = require('./test/helpers.js');
const WebSocket = require('ws');

const MODE = process.argv[2] && !process.argv[2].startsWith('--') ? process.argv[2] : 'jpeg'; // jpeg | h264 | sound | wrong | mitm | ask | noask | relay | fallback | nowebrtc
const RELAY = ['relay', 'fallback', 'nowebrtc', 'relaymedia'].includes(MODE);
// relaymedia: on the relay, H.264 from WebCodecs' VideoEncoder in the device
// page and Opus from its AudioEncoder (a tone), as the agent frames them.
const RELAY_MEDIA = MODE === 'relaymedia';
const H264 = MODE === 'h264' || RELAY_MEDIA;
const SOUND = MODE === 'sound' || MODE === 'relaymedia';
const MIC_ERROR = 'capture: no microphone';
const ASKING = MODE === 'ask' || MODE === 'noask';
const shotAt = process.argv.indexOf('--shot');
const SHOT = shotAt > 0 ? process.argv[shotAt + 1] : '';
const failures = [];
const check = (ok, what) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`); if (!ok) failures.push(what); };
const PASS = '123456';
const log = (...a) => console.log('    ', ...a);

const data = mkdtempSync(join(tmpdir(), 'orv-fakehost-'));
const profile = mkdtempSync(join(tmpdir(), 'orv-fakehost-chromium-'));
const srv = spawn(process.execPath, [join(DEVSERVER, 'server.js'), '--port', '0', '--data', data, '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((res) => srv.stdout.on('data', (d) => { const m = /listening on (\S+)/.exec(String(d)); if (m) res(m[1]); }));
const key = helpers.newDeviceKey();
const enr = await helpers.postJson(`${url}/api/v1/enroll`, helpers.enrollRequest(key, { hostname: 'fake-pc' }));
const { id, token } = enr.json;
log('device', id);

const ctx = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', viewport: { width: 1280, height: 800 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
});
const host = await ctx.newPage();
// WebCodecs needs a secure context: the device page then lives on 127.0.0.1.
if (RELAY_MEDIA) await host.goto(`${url}/fake-device-page`).catch(() => {});
host.on('pageerror', (e) => { if (!/readyState is not 'open'/.test(e.message)) console.log('host page error:', e.message); });

const fp = (sdp) => { const m = /^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)/m.exec(sdp); return m ? m[1].replaceAll(':', '').toUpperCase() : ''; };
const autoSalt = randomBytes(16);
const autoKey = pbkdf2Sync(PASS, autoSalt, 100000, 32, 'sha256');
let session = null; // { sid, from, offer, answer, nonce }
const inputs = [];
const ctrlIn = [];

const dev = new WebSocket(`${url.replace('http', 'ws')}/ws/device?token=${token}&version=0.3.16`);
const devSend = (type, payload) => dev.send(JSON.stringify({ type, to: session.from, sid: session.sid, payload }));

await host.exposeFunction('hostIce', (c) => devSend('ice', c));
await host.exposeFunction('hostInput', (t) => inputs.push(JSON.parse(t)));
await host.exposeFunction('hostCtrlOpen', async () => {
  session.nonce = randomBytes(32);
  let hostFp = fp(session.answer);
  if (MODE === 'mitm') hostFp = 'AA'.repeat(32);
  await host.evaluate((m) => window.ctrlSend(m), JSON.stringify({
    t: 'challenge', nonce: session.nonce.toString('base64'), auto_salt: autoSalt.toString('base64'),
    fixed_salt: Buffer.alloc(16).toString('base64'), iters: 100000, name: 'fake-pc', transport: 'webrtc', can_ask: MODE !== 'noask', host_fp: hostFp,
  }));
});
await host.exposeFunction('hostCtrl', (text) => onHostCtrl(text));
async function onHostCtrl(text) {
  const m = JSON.parse(text);
  ctrlIn.push(m);
  if (m.t === 'auth' && relay) {
    const binding = Buffer.concat([session.nonce, Buffer.from(m.pub || ''), Buffer.from(relay.pub)]);
    const got = Buffer.from(m.a || '', 'base64');
    const ok = got.length === 32 && timingSafeEqual(got, createHmac('sha256', autoKey).update(binding).digest());
    log('relay auth from', m.vname, `h264=${m.h264}`, ok ? 'verifies' : 'does not verify');
    if (!ok) return relaySend(1, 0, JSON.stringify({ t: 'auth_fail', remaining: 4 }));
    relayKeys(m.pub);
    await admit(m.vname);
  } else if (m.t === 'auth') {
    const binding = Buffer.concat([session.nonce, Buffer.from(fp(session.offer)), Buffer.from(fp(session.answer))]);
    const want = createHmac('sha256', autoKey).update(binding).digest();
    const got = Buffer.from(m.a || '', 'base64');
    const ok = got.length === 32 && timingSafeEqual(got, want);
    log('auth from', m.vname, JSON.stringify(m.vinfo), ok ? 'verifies' : 'does not verify');
    if (!ok) return host.evaluate((x) => window.ctrlSend(x), JSON.stringify({ t: 'auth_fail', remaining: 4 }));
    await admit(m.vname);
  } else if (m.t === 'still') {
    await host.evaluate(() => window.sendStill());
  } else if (m.t === 'clip_get') {
    await host.evaluate((x) => window.ctrlSend(x), JSON.stringify({ t: 'clip', text: '端末のクリップボード' }));
  } else if (m.t === 'audio' && SOUND) {
    await onAudio(m);
  } else if (m.t === 'keyframe' && RELAY_MEDIA) {
    keyframeAsks++;
    await host.evaluate(() => { window.forceKey = true; });
  }
}
let keyframeAsks = 0;

// ---- the device's end of the relay ----

let relay = null; // { ws, ecdh, pub, h2v, v2h, ctr, sent: [frames], fileIn: [] }
const relayUrl = (sid) => `${url.replace('http', 'ws')}/ws/relay?sid=${sid}&role=host&token=${token}`;
function relayKeys(viewerPub) {
  const secret = relay.ecdh.computeSecret(Buffer.from(viewerPub, 'base64'));
  relay.h2v = Buffer.from(hkdfSync('sha256', secret, session.nonce, 'orv-remote-relay-v1|h2v', 32));
  relay.v2h = Buffer.from(hkdfSync('sha256', secret, session.nonce, 'orv-remote-relay-v1|v2h', 32));
}
function relaySeal(channel, flags, payload, ctr) {
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(ctr, 4);
  const c = createCipheriv('aes-256-gcm', relay.h2v, nonce);
  const body = Buffer.concat([c.update(Buffer.concat([Buffer.from([channel, flags]), Buffer.from(payload)])), c.final(), c.getAuthTag()]);
  return Buffer.concat([nonce, body]);
}
// Before keying only control messages go, as text; afterwards every message is sealed.
function relaySend(channel, flags, payload) {
  if (!relay || relay.ws.readyState !== 1) return;
  if (!relay.h2v) {
    if (channel === 1) relay.ws.send(String(payload));
    return;
  }
  const frame = relaySeal(channel, flags, payload, relay.ctr++);
  relay.sent.push(frame);
  relay.ws.send(frame);
}
function relayOpen(frame) {
  if (frame.length < 28) return null;
  try {
    const d = createDecipheriv('aes-256-gcm', relay.v2h, frame.subarray(0, 12));
    d.setAuthTag(frame.subarray(frame.length - 16));
    const plain = Buffer.concat([d.update(frame.subarray(12, frame.length - 16)), d.final()]);
    return { channel: plain[0], flags: plain[1], payload: plain.subarray(2) };
  } catch {
    return null;
  }
}
// The file service's side of a few requests: a listing, an upload checked by
// its SHA-256, and a download in several chunks.
const DOWNLOAD = randomBytes(40000);
function relayFileText(f) {
  relay.fileIn.push(f);
  const reply = (o) => relaySend(4, 0, JSON.stringify(o));
  if (f.t === 'ls') {
    reply({ t: 'ls', path: f.path || '', parent: '', entries: f.path ? [{ name: 'メモ.bin', dir: false, size: DOWNLOAD.length, mtime: 1765800000 }] : [{ name: 'C:\\', dir: true, size: 0, mtime: 0 }] });
  } else if (f.t === 'put') {
    relay.uploads.set(f.id, { name: f.name, parts: [] });
    reply({ t: 'put_ready', id: f.id, path: `C:\\${f.name}` });
  } else if (f.t === 'put_done') {
    const u = relay.uploads.get(f.id);
    u.data = Buffer.concat(u.parts);
    const sha = createHash('sha256').update(u.data).digest('hex');
    reply(sha === f.sha256 ? { t: 'put_ok', id: f.id, path: `C:\\${u.name}` } : { t: 'put_err', id: f.id, error: 'sha256 mismatch' });
  } else if (f.t === 'get') {
    reply({ t: 'get_start', id: f.id, name: 'メモ.bin', size: DOWNLOAD.length });
    let seq = 0;
    for (let o = 0; o < DOWNLOAD.length; o += 16000) {
      const head = Buffer.alloc(9);
      head[0] = 2; head.writeUInt32BE(f.id, 1); head.writeUInt32BE(seq++, 5);
      relaySend(4, 1, Buffer.concat([head, DOWNLOAD.subarray(o, o + 16000)]));
    }
    reply({ t: 'get_done', id: f.id, size: DOWNLOAD.length, chunks: seq, sha256: createHash('sha256').update(DOWNLOAD).digest('hex') });
  }
}

async function startRelay(sid) {
  const ecdh = createECDH('prime256v1');
  relay = { ws: new WebSocket(relayUrl(sid)), ecdh, pub: ecdh.generateKeys().toString('base64'), ctr: 0n, sent: [], fileIn: [], uploads: new Map(), plainAfterKeying: 0 };
  const pageReady = host.evaluate(() => {
    window.ctrlSend = (t) => relayCtrlOut(t);
    window.videoCh = { send: (u8) => relayVideoOut(btoa(String.fromCharCode(...u8))) };
  });
  relay.ws.on('message', async (data, isBinary) => {
    await pageReady;
    if (!isBinary) {
      const text = String(data);
      if (text.includes('relay_ready')) {
        log('relay paired, sending the challenge');
        session.nonce = randomBytes(32);
        relay.ws.send(JSON.stringify({
          t: 'challenge', nonce: session.nonce.toString('base64'), auto_salt: autoSalt.toString('base64'),
          fixed_salt: Buffer.alloc(16).toString('base64'), iters: 100000, name: 'fake-pc', transport: 'relay', can_ask: true, host_pub: relay.pub,
        }));
      } else if (relay.h2v) {
        relay.plainAfterKeying++;
      } else {
        await onHostCtrl(text);
      }
      return;
    }
    if (!relay.v2h) return;
    const m = relayOpen(Buffer.from(data));
    if (!m) return log('relay: decrypt failed');
    if (m.channel === 1 && m.flags === 0) await onHostCtrl(m.payload.toString());
    else if (m.channel === 3) inputs.push(JSON.parse(m.payload.toString()));
    else if (m.channel === 4 && m.flags === 0) relayFileText(JSON.parse(m.payload.toString()));
    else if (m.channel === 4 && m.flags === 1) {
      // An upload chunk: kind 3, id, sequence (big-endian), bytes.
      const u = relay.uploads.get(m.payload.readUInt32BE(1));
      if (m.payload[0] === 3 && u && m.payload.readUInt32BE(5) === u.parts.length) u.parts.push(Buffer.from(m.payload.subarray(9)));
    }
  });
}
await host.exposeFunction('relayCtrlOut', (t) => relaySend(1, 0, t));
await host.exposeFunction('relayVideoOut', (b64) => relaySend(2, 1, Buffer.from(b64, 'base64')));
// Opus packets go only while the device's sound runs, as the agent's capture would.
await host.exposeFunction('relayAudioOut', (b64) => { if (sound.running) relaySend(5, 1, Buffer.from(b64, 'base64')); });

// The device's sound as the agent keeps it: the configuration last asked for
// or reported, and the running capture's. Without sound "audio" is ignored.
const sound = { cfg: { source: 'system', channels: 2, frame_ms: 20, bitrate: 96000 }, running: null };
async function startSound(cfg) {
  if (cfg.source === 'mic') return hostSend({ t: 'audio_state', on: false, error: MIC_ERROR });
  sound.running = { ...cfg };
  return hostSend({ t: 'audio_state', on: true, cfg: sound.running });
}
async function onAudio(m) {
  const cfg = { ...sound.cfg };
  if (typeof m.source === 'string' && m.source) cfg.source = m.source;
  for (const k of ['channels', 'frame_ms', 'bitrate']) if (m[k] > 0) cfg[k] = m[k];
  const on = typeof m.on === 'boolean' ? m.on : sound.running !== null;
  sound.cfg = cfg;
  const r = sound.running;
  if (r && (!on || r.source !== cfg.source || r.channels !== cfg.channels || r.frame_ms !== cfg.frame_ms)) {
    sound.running = null;
    await hostSend({ t: 'audio_state', on: false });
  } else if (r) {
    r.bitrate = cfg.bitrate; // a bit rate alone changes in place
    return hostSend({ t: 'audio_state', on: true, cfg: r });
  }
  if (on) await startSound(cfg);
}
const hostSend = (m) => host.evaluate((x) => window.ctrlSend(x), JSON.stringify(m));
async function admit(vname) {
    const video = H264 ? 'h264' : 'jpeg';
    if (RELAY) log('the first sealed frames: peers, then auth_ok');
    const peers = [{ name: vname, id: session.from, since: 1765800000, self: true, input: true }, { name: '山田', id: 'v-other', since: 1765800100, input: false }];
    await hostSend({ t: 'peers', viewers: 2, peers });
    await host.evaluate((x) => window.ctrlSend(x), JSON.stringify({
      t: 'auth_ok', name: 'fake-pc', platform: 'windows', layout: 'jis', layout_name: '日本語', version: '0.3.16',
      monitors: [{ id: 0, name: 'Display 1', x: 0, y: 0, w: 1600, h: 900, primary: true }, { id: 1, name: 'Display 2', x: 1600, y: 0, w: 1280, h: 1024, primary: false }],
      quality: { fps: 15, scale: 0.8, q: 70, kbps: 6000 }, video, audio: SOUND ? 'opus' : 'none', audio_cfg: sound.cfg,
      viewers: 2, peers,
      perm: { input: true, clip: true, files: RELAY },
    }));
    await host.evaluate((v) => window.startStream(v), video);
    if (RELAY_MEDIA) await host.evaluate(() => Promise.all([window.startH264Relay(), window.startOpusRelay()]));
    if (SOUND) await startSound(sound.cfg);
}

await host.evaluate(() => {
  window.canvas = document.createElement('canvas');
  canvas.width = 1280; canvas.height = 720;
  document.body.append(canvas);
  window.frameNo = 0;
  window.draw = () => {
    const g = canvas.getContext('2d');
    const grd = g.createLinearGradient(0, 0, 1280, 720);
    grd.addColorStop(0, '#2a6fdb'); grd.addColorStop(1, '#0b1e3f');
    g.fillStyle = grd; g.fillRect(0, 0, 1280, 720);
    g.fillStyle = '#fff'; g.font = 'bold 48px sans-serif'; g.fillText('Fake desktop  frame ' + (frameNo++), 60, 100);
    g.fillStyle = '#f4f4f4'; g.fillRect(200, 200, 600, 380); g.fillStyle = '#333'; g.font = '28px sans-serif'; g.fillText('Window', 230, 250);
    for (let i = 0; i < 8; i++) { g.fillStyle = `hsl(${i * 45},70%,55%)`; g.fillRect(900, 180 + i * 50, 300, 40); }
  };
  draw();
  window.seq = 100;
  window.chunkAndSend = async (blob, still) => {
    const buf = new Uint8Array(await blob.arrayBuffer());
    const count = Math.ceil(buf.length / 16000);
    const s = seq++;
    for (let i = 0; i < count; i++) {
      const part = buf.subarray(i * 16000, (i + 1) * 16000);
      const out = new Uint8Array(14 + part.length);
      const dv = new DataView(out.buffer);
      out[0] = 1; dv.setUint32(1, s); dv.setUint16(5, i); dv.setUint16(7, count); dv.setUint16(9, canvas.width); dv.setUint16(11, canvas.height); out[13] = still ? 1 : 0;
      out.set(part, 14);
      window.videoCh.send(out);
    }
  };
  window.startStream = (mode) => {
    let t = 0;
    setInterval(() => {
      draw();
      if (mode === 'jpeg') canvas.toBlob((b) => chunkAndSend(b, false), 'image/jpeg', 0.7);
      t++;
      const cx = 640 + Math.round(300 * Math.cos(t / 10)), cy = 360 + Math.round(200 * Math.sin(t / 10));
      ctrlSend(JSON.stringify({ t: 'cursor', x: cx, y: cy, shape: t % 40 < 20 ? 'arrow' : 'text' }));
      if (t % 10 === 0) ctrlSend(JSON.stringify({ t: 'stats', fps: 10, kbps: 2345, relay: false, capture_ms: 12, codec: mode, enc: mode === 'h264' ? 'openh264' : undefined, encode_ms: mode === 'h264' ? 4 : undefined }));
    }, 100);
  };
  // H.264 and Opus framed as on the relay's video and audio channels.
  window.startH264Relay = async () => {
    let n = 0;
    let dropped = 0;
    const enc = new VideoEncoder({
      output: (chunk) => {
        // The encoder's first frame is a key frame: lose a few, so that the
        // viewer starts in the middle of the stream and must ask for one.
        if (dropped++ < 5) return;
        const out = new Uint8Array(12 + chunk.byteLength);
        const dv = new DataView(out.buffer);
        out[0] = 2; dv.setUint32(1, ++n); out[5] = chunk.type === 'key' ? 1 : 0; dv.setUint16(6, 66); dv.setUint16(8, canvas.width); dv.setUint16(10, canvas.height);
        chunk.copyTo(out.subarray(12));
        window.videoCh.send(out);
        if (n >= 15) n = 0;
      },
      error: (e) => console.log('encoder', e.message),
    });
    enc.configure({ codec: 'avc1.42E01F', width: canvas.width, height: canvas.height, bitrate: 2_000_000, framerate: 15, avc: { format: 'annexb' }, latencyMode: 'realtime' });
    let i = 0;
    setInterval(() => {
      draw();
      const vf = new VideoFrame(canvas, { timestamp: i * 66000 });
      // The first frames are not key frames: the viewer must wait and ask.
      enc.encode(vf, { keyFrame: window.forceKey === true });
      window.forceKey = false;
      vf.close();
      i++;
    }, 66);
  };
  window.startOpusRelay = async () => {
    const enc = new AudioEncoder({
      output: (chunk) => {
        const out = new Uint8Array(1 + chunk.byteLength);
        out[0] = 20;
        chunk.copyTo(out.subarray(1));
        relayAudioOut(btoa(String.fromCharCode(...out)));
      },
      error: (e) => console.log('audio encoder', e.message),
    });
    enc.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2, bitrate: 96000 });
    let k = 0;
    setInterval(() => {
      const frames = 960;
      const pcm = new Float32Array(frames * 2);
      for (let j = 0; j < frames; j++) {
        const v = 0.1 * Math.sin((2 * Math.PI * 440 * (k * frames + j)) / 48000);
        pcm[j] = v; pcm[frames + j] = v;
      }
      enc.encode(new AudioData({ format: 'f32-planar', sampleRate: 48000, numberOfFrames: frames, numberOfChannels: 2, timestamp: k * 20000, data: pcm }));
      k++;
    }, 20);
  };
  window.sendStill = () => {
    ctrlSend(JSON.stringify({ t: 'still_info', x: 0, y: 0, w: 1280, h: 720, src_w: 1280, src_h: 720 }));
    canvas.toBlob((b) => chunkAndSend(b, true), 'image/jpeg', 0.92);
  };
  window.answer = async (sdp, h264, withSound) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.onicecandidate = (e) => { if (e.candidate) hostIce(e.candidate.toJSON()); };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      if (dc.label === 'ctrl') { window.ctrl = dc; window.ctrlSend = (t) => dc.send(t); dc.onopen = () => hostCtrlOpen(); dc.onmessage = (m) => hostCtrl(m.data); }
      if (dc.label === 'input') dc.onmessage = (m) => hostInput(m.data);
      if (dc.label === 'video') window.videoCh = dc;
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    if (h264) {
      const track = canvas.captureStream(15).getVideoTracks()[0];
      const tr = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
      if (tr) { tr.direction = 'sendonly'; await tr.sender.replaceTrack(track); tr.sender.setStreams?.(new MediaStream([track])); }
      setInterval(draw, 66);
    }
    if (withSound) {
      // A quiet tone stands in for the device's sound.
      const ac = new AudioContext();
      const osc = ac.createOscillator();
      const gain = ac.createGain();
      gain.gain.value = 0.05;
      const dst = ac.createMediaStreamDestination();
      osc.connect(gain).connect(dst);
      osc.start();
      const track = dst.stream.getAudioTracks()[0];
      const tr = pc.getTransceivers().find((t) => t.receiver.track.kind === 'audio');
      if (tr) { tr.direction = 'sendonly'; await tr.sender.replaceTrack(track); tr.sender.setStreams?.(new MediaStream([track])); }
    }
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  };
  window.addIce = (c) => window.pc.addIceCandidate(c);
});

dev.on('message', async (raw) => {
  const m = JSON.parse(raw);
  if (m.type === 'connect' && MODE === 'fallback') {
    session = { sid: m.sid, from: m.from, offer: m.payload.sdp, connectAt: Date.now() };
    log('the WebRTC offer goes unanswered');
  } else if (m.type === 'relay') {
    if (session && session.sid === m.sid) session.relayAfterMs = Date.now() - session.connectAt;
    session = { ...(session || {}), sid: m.sid, from: m.from, relayRequested: true };
    log(`relay requested for ${m.sid}`);
    await startRelay(m.sid);
  } else if (m.type === 'connect') {
    session = { sid: m.sid, from: m.from, offer: m.payload.sdp };
    session.answer = await host.evaluate(([sdp, h, snd]) => window.answer(sdp, h, snd), [m.payload.sdp, H264, SOUND]);
    devSend('answer', { sdp: session.answer });
  } else if (m.type === 'ice' && MODE !== 'fallback') {
    await host.evaluate((c) => window.addIce(c), m.payload).catch((e) => log('addIce', e.message));
  } else if (m.type === 'bye') {
  }
});
if (dev.readyState !== 1) await new Promise((r) => dev.on('open', r));

const viewer = await ctx.newPage();
viewer.on('pageerror', (e) => check(false, `viewer page error: ${e.message}`));
if (MODE === 'nowebrtc') await viewer.addInitScript(() => { delete window.RTCPeerConnection; delete window.webkitRTCPeerConnection; });
const pass = MODE === 'wrong' ? '654321' : '１２３ ４５６';
const passParam = ASKING ? '' : `&passcode=${encodeURIComponent(pass)}`;
await viewer.goto(`${url}/?device=${id}${passParam}&auto=1${MODE === 'jpeg' || MODE === 'sound' || ASKING ? '&video=jpeg' : ''}${MODE === 'relay' || RELAY_MEDIA ? '&relay=1' : ''}&name=${encodeURIComponent('テスト閲覧者')}`);

// Relay only: what the person sees, the auth, the files over the relay, and
// frames the viewer must refuse.
async function relayChecks() {
  const st = await viewer.evaluate(() => ({ transport: orvViewer.state.transport, status: document.getElementById('status').textContent, info: document.getElementById('info-video').textContent }));
  log('status:', st.status, '·', st.info);
  check(st.transport === 'relay' && st.status.includes('relay'), 'the status line says relay');
  if (MODE === 'fallback') {
    log(`relay asked for ${session.relayAfterMs} ms after the offer`);
    check(session.relayAfterMs >= 5500 && session.relayAfterMs < 12000, 'the viewer falls back after about six seconds under the same session id');
  }
  const auth = ctrlIn.find((m) => m.t === 'auth');
  check(auth && Buffer.from(auth.pub || '', 'base64').length === 65 && typeof auth.h264 === 'boolean', 'the auth carries the relay key and the H.264 choice');
  check(await waitCtrl(() => relay.fileIn.some((f) => f.t === 'ls')), 'the files panel lists over the relay');
  check(await until(() => document.querySelectorAll('#files-list .entry').length === 1), 'the listing is shown');
  const upload = randomBytes(300000);
  await viewer.setInputFiles('#file-input', { name: 'up.bin', mimeType: 'application/octet-stream', buffer: upload });
  check(await until(() => orvViewer.transfers().some((t) => t.kind === 'put' && t.state === 'done'), 20000), 'an upload over the relay is confirmed by the device');
  const up = relay.uploads.values().next().value;
  check(up?.data?.equals(upload), `the device received the upload byte for byte (${up?.parts.length} chunks)`);
  await viewer.click('#files-list .entry.dir');
  check(await until(() => document.querySelector('#files-list .entry.file')), 'a folder opens over the relay');
  await viewer.click('#files-list .entry.file');
  const got = await until(() => orvViewer.transfers().find((t) => t.kind === 'get' && t.state === 'done'), 20000);
  check(got && got.sha256 === createHash('sha256').update(DOWNLOAD).digest('hex'), 'a download over the relay arrives whole');
  // Refused: a replay of an earlier frame, a short frame, a frame that does not open.
  const before = await viewer.evaluate(() => orvViewer.relayStats());
  relay.ws.send(relay.sent[1]);
  relay.ws.send(Buffer.alloc(27));
  relay.ws.send(randomBytes(64));
  relay.ws.send(JSON.stringify({ t: 'perm', input: false, clip: false, files: false }));
  check(await until(() => { const r = orvViewer.relayStats(); return r.refused.replay >= 1 && r.refused.short >= 1 && r.refused.auth >= 1; }), 'replayed, short and forged frames are refused');
  log('refused:', JSON.stringify((await viewer.evaluate(() => orvViewer.relayStats())).refused), 'before:', JSON.stringify(before.refused));
  check(await viewer.evaluate(() => orvViewer.state.perm.input && orvViewer.state.authed), 'plain text after admission is ignored and the session goes on');
}

const until = async (fn, ms = 15000) => { const t0 = Date.now(); while (Date.now() - t0 < ms) { const v = await viewer.evaluate(fn); if (v) return v; await viewer.waitForTimeout(100); } return null; };

check(!viewer.url().includes('passcode'), 'the passcode is removed from the address');
const shotName = (suffix) => SHOT.replace(/(\.png)?$/, `-${suffix}.png`);
const waitCtrl = async (fn, ms = 15000) => { const t0 = Date.now(); while (Date.now() - t0 < ms && !fn()) await viewer.waitForTimeout(50); return fn(); };
if (MODE === 'noask') {
  check(await until(() => window.orvViewer.state.phase === 'choosing'), 'without a passcode the viewer waits for a choice');
  const b = await viewer.evaluate(() => { const x = document.getElementById('ask'); const n = document.getElementById('ask-note'); return { shown: !x.hidden, disabled: x.disabled, note: n.hidden ? '' : n.textContent }; });
  log('ask button:', JSON.stringify(b));
  check(b.shown && b.disabled && b.note.includes('受け付けていません'), 'the ask button is greyed out with the reason');
  if (SHOT) await viewer.screenshot({ path: shotName('noask') });
  await viewer.fill('#passcode', '123456');
  await viewer.click('#connect');
  check(await until(() => window.orvViewer.state.authed), 'the passcode typed afterwards gets the viewer in');
  check(ctrlIn.filter((m) => m.t === 'ask').length === 0, 'no ask was sent');
} else if (MODE === 'ask') {
  check(await until(() => window.orvViewer.state.phase === 'choosing'), 'without a passcode the viewer waits for a choice');
  check(await viewer.isEnabled('#ask') && await viewer.isVisible('#ask'), 'the ask button is offered');
  await viewer.click('#ask');
  check(await waitCtrl(() => ctrlIn.some((m) => m.t === 'ask')), 'the ask reaches the device');
  check(ctrlIn.find((m) => m.t === 'ask')?.vname === 'テスト閲覧者', 'the ask carries the viewer name');
  check(await viewer.isVisible('#ask-wait'), 'the waiting box is shown');
  const left = await viewer.textContent('#ask-left');
  log('time left:', left);
  check(/^(5:00|4:5\d)$/.test(left), 'the countdown starts at five minutes');
  await viewer.waitForTimeout(1300);
  if (SHOT) await viewer.screenshot({ path: shotName('waiting') });
  await hostSend({ t: 'denied', why: '相手から返事がありません', timeout: true });
  check(await until(() => window.orvViewer.state.denied && window.orvViewer.state.phase === 'choosing'), 'denied brings the choice back');
  const st = await viewer.evaluate(() => ({ m: orvViewer.state.message, label: document.getElementById('ask').textContent, on: !document.getElementById('ask').disabled, wait: !document.getElementById('ask-wait').hidden }));
  log('message:', st.m);
  check(st.m.startsWith('相手から返事がありません（5 分以内に'), 'the refusal and the timeout are shown');
  check(st.on && st.label === 'もう一度許可を求める' && !st.wait, 'the viewer may ask again');
  if (SHOT) await viewer.screenshot({ path: shotName('denied') });
  await viewer.click('#ask');
  check(await waitCtrl(() => ctrlIn.filter((m) => m.t === 'ask').length === 2), 'a second ask reaches the device');
  await admit('テスト閲覧者');
  check(await until(() => window.orvViewer.state.authed), 'auth_ok after the ask admits the viewer');
  check(await until(() => window.orvViewer.state.framesDrawn > 1), 'frames are drawn');
  const peersText = await viewer.$$eval('#peers li', (li) => li.map((x) => x.textContent));
  log('peers:', JSON.stringify(peersText));
  check(peersText.length === 2 && peersText[0] === 'テスト閲覧者（あなた）操作可' && peersText[1] === '山田閲覧のみ', 'the peers list marks self and shows input rights');
  // Live rights: input off stops input at once, on again lets it through.
  const box = await viewer.locator('#stage').boundingBox();
  await viewer.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await hostSend({ t: 'perm', input: false, clip: false, files: false });
  check(await until(() => orvViewer.state.perm && !orvViewer.state.perm.input), 'perm reaches the page');
  await hostSend({ t: 'peers', viewers: 3, peers: [
    { name: 'テスト閲覧者', id: session.from, since: 1765800000, self: true, input: false },
    { name: '山田', id: 'v-other', since: 1765800100, input: true },
    { name: '', id: 'v-third', since: 1765800200, input: false },
  ] });
  check(await until(() => document.querySelectorAll('#peers li').length === 3), 'a new peers list replaces the old one');
  const n0 = inputs.length;
  await viewer.mouse.move(box.x + 50, box.y + 50);
  await viewer.mouse.click(box.x + 60, box.y + 60);
  await viewer.keyboard.press('KeyB');
  const ui = await viewer.evaluate(() => ({
    badges: [...document.querySelectorAll('#perm .badge')].map((b) => b.className),
    stage: document.getElementById('stage').className,
    text: document.getElementById('send-text').disabled, clip: document.getElementById('send-clip').disabled,
    upload: document.getElementById('files-upload').disabled,
    peers: [...document.querySelectorAll('#peers li')].map((x) => x.textContent),
  }));
  log('with rights withdrawn:', JSON.stringify(ui));
  check(ui.badges.every((c) => c.includes('off')) && ui.stage.includes('no-input') && ui.text && ui.clip && ui.upload, 'badges and controls are greyed out at once');
  check(JSON.stringify(ui.peers) === JSON.stringify(['テスト閲覧者（あなた）閲覧のみ', '山田操作可', 'v-third閲覧のみ']), 'the peers list follows');
  if (SHOT) await viewer.screenshot({ path: shotName('noinput') });
  await hostSend({ t: 'perm', input: true, clip: true, files: true });
  check(await until(() => orvViewer.state.perm.input), 'input is given back');
  check(inputs.length === n0, `no input event is sent while input is off (${inputs.length - n0} sent)`);
  await viewer.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await viewer.keyboard.press('KeyC');
  check(await waitCtrl(() => inputs.some((e) => e.t === 'kd' && e.code === 'KeyC')), 'input flows again once the right is back');
  if (SHOT) await viewer.screenshot({ path: SHOT });
  await viewer.click('#disconnect');
  check(await until(() => orvViewer.state.phase === 'closed'), 'disconnect returns to the connect form');
} else if (MODE === 'wrong' || MODE === 'mitm') {
  await until(() => window.orvViewer.state.phase === 'closed');
  const st = await viewer.evaluate(() => ({ m: orvViewer.state.message, e: orvViewer.state.error }));
  log('message:', st.m);
  check(st.e && st.m !== '', 'a failure message is shown');
  if (MODE === 'mitm') check(ctrlIn.length === 0, 'no proof is sent to a device whose fingerprint does not match');
  else check(ctrlIn.length === 1 && ctrlIn[0].t === 'auth', 'one auth was sent');
} else {
  check(await until(() => window.orvViewer.state.authed, RELAY ? 25000 : 15000), 'admitted with the passcode typed in full-width digits');
  if (RELAY) await relayChecks();
  check(await until(() => window.orvViewer.state.framesDrawn > 3), 'frames are drawn');
  const wantVideo = H264 ? 'h264' : 'jpeg';
  check((await viewer.evaluate(() => orvViewer.state.video)) === wantVideo, `video mode is ${wantVideo}`);
  const box = await viewer.locator('#stage').boundingBox();
  await viewer.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await viewer.mouse.down({ button: 'left' });
  await viewer.mouse.up({ button: 'left' });
  await viewer.mouse.click(box.x + 10, box.y + box.height / 2, { button: 'right' });
  await viewer.mouse.wheel(0, 100);
  await viewer.keyboard.press('KeyA');
  await viewer.keyboard.down('ShiftLeft');
  await viewer.keyboard.press('Digit1');
  await viewer.keyboard.press('F5');
  await viewer.fill('#text', 'こんにちは\nworld'); // focus leaves the picture: Shift is released
  await viewer.click('#send-text');
  await viewer.click('#get-clip');
  await viewer.click('#still');
  await viewer.selectOption('#monitor', 'all');
  await viewer.fill('#q-fps', '70');
  await viewer.click('#quality-form button[type=submit]');
  const waitFor = async (fn) => { for (let i = 0; i < 100 && !fn(); i++) await viewer.waitForTimeout(100); return fn(); };
  await waitFor(() => inputs.some((e) => e.t === 'text'));
  const seq = inputs.filter((e) => e.t !== 'mm').map((e) => e.t + (e.code ? `:${e.code}` : '') + (e.b !== undefined ? `:${e.b}` : ''));
  log('input events:', seq.join(' '));
  const want = ['md:0', 'mu:0', 'md:2', 'mu:2', 'wh', 'kd:KeyA', 'ku:KeyA', 'kd:ShiftLeft', 'kd:Digit1', 'ku:Digit1', 'kd:F5', 'ku:F5', 'ku:ShiftLeft', 'text'];
  check(JSON.stringify(seq) === JSON.stringify(want), 'mouse, wheel, keys (released on blur) and text arrive in order');
  const md = inputs.find((e) => e.t === 'md');
  const size = await viewer.evaluate(() => orvViewer.state.lastFrameSize);
  check(md && Math.abs(md.x - size.w / 2) <= 2 && Math.abs(md.y - size.h / 2) <= 2, `a click in the middle lands in the middle of the frame (${md?.x}, ${md?.y} of ${size.w}x${size.h})`);
  check(inputs.find((e) => e.t === 'wh')?.dy === 120, 'one wheel notch is 120');
  await waitFor(() => ctrlIn.some((m) => m.t === 'quality'));
  check(JSON.stringify(ctrlIn.find((m) => m.t === 'select')) === '{"t":"select","mode":"all","id":0}', 'monitor choice sends select all');
  check(ctrlIn.find((m) => m.t === 'quality')?.fps === 60, 'quality fps is clamped to 60');
  check(await until(() => orvViewer.state.stillsReceived === 1, 20000), 'a still arrives');
  check(await until(() => orvViewer.state.lastClip === '端末のクリップボード'), 'the device clipboard is shown');
  check(await until(() => orvViewer.state.lastStats && orvViewer.state.peers.length === 2 && orvViewer.state.cursor), 'stats, peers and cursor are followed');
  if (H264) check(((await viewer.evaluate(() => orvViewer.getStats())) || {}).framesDecoded > 0, 'the browser decodes the H.264 video');
  if (RELAY_MEDIA) {
    log(`key frames asked for: ${keyframeAsks}`);
    check(keyframeAsks >= 1, 'the viewer asks for a key frame when the stream starts without one');
    const px = await viewer.evaluate(() => { const c = document.getElementById('canvas'); const d = c.getContext('2d').getImageData(5, 5, 1, 1).data; return [c.hidden, c.width, c.height, d[0], d[1], d[2]]; });
    log('canvas:', JSON.stringify(px));
    check(await until(() => orvViewer.relayStats().audio?.played > 10), 'Opus from the relay is decoded and played');
    log('relay audio:', JSON.stringify((await viewer.evaluate(() => orvViewer.relayStats())).audio));
    check(!px[0] && px[1] === 1280 && px[2] === 720 && px[5] > 100, 'the decoded picture is drawn on the canvas (the gradient\'s blue corner)');
  }
  const panel = () => viewer.evaluate(() => ({
    toggle: document.getElementById('audio-toggle').textContent, disabled: document.getElementById('audio-toggle').disabled,
    source: document.getElementById('audio-source').value, sourceOff: document.getElementById('audio-source').disabled,
    bitrate: document.getElementById('audio-bitrate').value, line: document.getElementById('audio-line').textContent,
    note: document.getElementById('audio-note').hidden ? '' : document.getElementById('audio-note').textContent,
    greyed: document.getElementById('audio-panel').classList.contains('off'),
  }));
  const audioIn = () => ctrlIn.filter((m) => m.t === 'audio');
  if (SOUND) {
    const ON96 = 'オン · システム音声 · 2 ch · 20 ms · 96 kbit/s';
    check(await until(() => orvViewer.state.sound?.line === 'オン · システム音声 · 2 ch · 20 ms · 96 kbit/s'), 'the sound the device started at admission is shown');
    let p = await panel();
    log('sound panel:', JSON.stringify(p));
    check(p.line === ON96 && !p.disabled && p.toggle === '音声をオフにする' && p.source === 'system' && p.bitrate === '96000', 'the panel shows the running sound');
    check(await until(() => orvViewer.state.sound.track && orvViewer.state.sound.playing), 'the audio track plays');
    const t0 = await viewer.evaluate(() => document.getElementById('audio').currentTime);
    await viewer.waitForTimeout(500);
    check((await viewer.evaluate(() => document.getElementById('audio').currentTime)) > t0, 'the audio element advances');
    await viewer.selectOption('#audio-bitrate', '64000');
    check(await until(() => orvViewer.state.sound.line.endsWith('64 kbit/s')), 'a new bit rate is applied and reported');
    check(JSON.stringify(audioIn().at(-1)) === '{"t":"audio","bitrate":64000}', 'the bit rate goes alone');
    await viewer.selectOption('#audio-source', 'mic');
    check(await until(() => orvViewer.state.sound.error !== ''), 'a microphone that fails is reported');
    p = await panel();
    log('after the microphone failed:', JSON.stringify(p));
    check(p.line === `開始できませんでした: ${MIC_ERROR}` && p.toggle === '音声をオンにする', 'the device error is shown and the sound is off');
    if (SHOT) { await viewer.locator('#audio-panel').scrollIntoViewIfNeeded(); await viewer.screenshot({ path: shotName('mic') }); }
    await viewer.selectOption('#audio-source', 'system');
    check(await waitCtrl(() => audioIn().at(-1)?.source === 'system'), 'a source chosen while the sound is off is only recorded by the device');
    const n = audioIn().length;
    await viewer.click('#audio-toggle');
    check(await until(() => orvViewer.state.sound.on && orvViewer.state.sound.line.includes('システム音声')), 'the toggle switches the sound on again');
    check(JSON.stringify(audioIn()[n]) === '{"t":"audio","on":true,"source":"system","bitrate":64000}', 'on asks for the chosen source and bit rate');
    await viewer.click('#audio-toggle');
    check(await until(() => !orvViewer.state.sound.on && orvViewer.state.sound.line === 'オフ'), 'the toggle switches the sound off');
    check(JSON.stringify(audioIn().at(-1)) === '{"t":"audio","on":false}', 'off is told to the device');
    check(await viewer.evaluate(() => document.getElementById('audio').paused), 'playback stops');
    await viewer.click('#audio-toggle');
    check(await until(() => orvViewer.state.sound.on && orvViewer.state.sound.playing), 'on again plays again');
  } else {
    const p = await panel();
    log('sound panel:', JSON.stringify(p));
    check(p.greyed && p.disabled && p.sourceOff && p.line.includes('音声を送らない'), 'a device without sound greys the control out with the reason');
    await viewer.click('#audio-toggle', { force: true }).catch(() => {});
    await viewer.waitForTimeout(200);
    check(audioIn().length === 0, 'no audio request goes to a device without sound');
  }
  await viewer.mouse.move(5, 5);
  await viewer.waitForTimeout(300);
  if (SHOT) await viewer.screenshot({ path: SHOT });
  await viewer.click('#disconnect');
  check(await until(() => orvViewer.state.phase === 'closed'), 'disconnect returns to the connect form');
}
if (RELAY) {
  check(relay.plainAfterKeying === 0, 'the viewer sends nothing unsealed after admission');
  check(relay.sent.length > 20, `the device's traffic went sealed (${relay.sent.length} frames)`);
}
if (SHOT && (MODE === 'wrong' || MODE === 'mitm' || MODE === 'noask')) await viewer.screenshot({ path: SHOT });
await ctx.close();
dev.close();
srv.kill();
rmSync(data, { recursive: true, force: true });
rmSync(profile, { recursive: true, force: true });
console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
process.exit(failures.length ? 1 : 0);
