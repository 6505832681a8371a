import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  createCipheriv, createDecipheriv, createECDH, createHmac, hkdfSync, pbkdf2Sync, randomBytes,
} from 'node:crypto';

import { ViewerSession } from '../session.js';

// Stand-ins for the browser's WebSocket (the signaling socket and the relay
// socket alike) and a device played with node:crypto, independently of the
// viewer's own WebCrypto code.
class FakeWebSocket {
  static OPEN = 1;
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = FakeWebSocket.OPEN;
    this.sent = [];
    this.bufferedAmount = 0;
    FakeWebSocket.all.push(this);
  }
  send(data) { this.sent.push(typeof data === 'string' ? data : Buffer.from(data)); }
  close() { this.readyState = 3; this.closedAt = this.sent.length; }
  deliver(data) { this.onmessage({ data: typeof data === 'string' ? data : new Uint8Array(data).slice().buffer }); }
  json() { return this.sent.filter((d) => typeof d === 'string').map((d) => JSON.parse(d)); }
  binary() { return this.sent.filter((d) => typeof d !== 'string'); }
}
const signaling = () => FakeWebSocket.all.find((w) => w.url.endsWith('/ws/viewer'));
const relaySocket = () => FakeWebSocket.all.find((w) => w.url.includes('/ws/relay'));

class NeverConnectingPeerConnection {
  static last = null;
  constructor() {
    this.closed = false;
    this.connectionState = 'new';
    NeverConnectingPeerConnection.last = this;
  }
  createDataChannel(label) { return { label, readyState: 'connecting', send() {} }; }
  addTransceiver() {}
  async createOffer() { return { type: 'offer', sdp: 'v=0\r\n' }; }
  async setLocalDescription(d) { this.localDescription = d; }
  async setRemoteDescription(d) { this.remoteDescription = d; }
  async addIceCandidate() {}
  close() { this.closed = true; }
}

async function until(fn, ms = 5000) {
  const t0 = Date.now();
  while (!fn()) {
    if (Date.now() - t0 > ms) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 5));
  }
}
const settle = () => new Promise((r) => setTimeout(r, 20));

// The device's end of the relay.
class Device {
  constructor() {
    this.ecdh = createECDH('prime256v1');
    this.pub = this.ecdh.generateKeys().toString('base64');
    this.nonce = randomBytes(32);
    this.autoSalt = randomBytes(16);
    this.ctr = 0n;
    this.viewerCtr = -1n;
  }
  challenge(extra = {}) {
    return JSON.stringify({
      t: 'challenge', nonce: this.nonce.toString('base64'), auto_salt: this.autoSalt.toString('base64'),
      fixed_salt: Buffer.alloc(16).toString('base64'), iters: 1000, name: 'pc', transport: 'relay', can_ask: true,
      host_pub: this.pub, ...extra,
    });
  }
  expectedMac(viewerPub, passcode = '123456') {
    const key = pbkdf2Sync(passcode, this.autoSalt, 1000, 32, 'sha256');
    return createHmac('sha256', key).update(Buffer.concat([this.nonce, Buffer.from(viewerPub), Buffer.from(this.pub)])).digest('base64');
  }
  key(viewerPub) {
    const secret = this.ecdh.computeSecret(Buffer.from(viewerPub, 'base64'));
    this.h2v = Buffer.from(hkdfSync('sha256', secret, this.nonce, 'orv-remote-relay-v1|h2v', 32));
    this.v2h = Buffer.from(hkdfSync('sha256', secret, this.nonce, 'orv-remote-relay-v1|v2h', 32));
  }
  seal(channel, flags, payload, ctr = this.ctr++) {
    const nonce = Buffer.alloc(12);
    nonce.writeBigUInt64BE(ctr, 4);
    const c = createCipheriv('aes-256-gcm', this.h2v, nonce);
    const body = Buffer.concat([c.update(Buffer.concat([Buffer.from([channel, flags]), Buffer.from(payload)])), c.final(), c.getAuthTag()]);
    return Buffer.concat([nonce, body]);
  }
  ctrl(obj) { return this.seal(1, 0, JSON.stringify(obj)); }
  open(frame) {
    const nonce = frame.subarray(0, 12);
    const d = createDecipheriv('aes-256-gcm', this.v2h, nonce);
    d.setAuthTag(frame.subarray(frame.length - 16));
    const plain = Buffer.concat([d.update(frame.subarray(12, frame.length - 16)), d.final()]);
    return { ctr: nonce.readBigUInt64BE(4), channel: plain[0], flags: plain[1], payload: plain.subarray(2) };
  }
}

let saved;
const opened = [];
beforeEach(() => {
  saved = { ws: globalThis.WebSocket, pc: globalThis.RTCPeerConnection };
  globalThis.WebSocket = FakeWebSocket;
  FakeWebSocket.all = [];
});
afterEach(() => {
  for (const s of opened.splice(0)) s.close();
  globalThis.WebSocket = saved.ws;
  globalThis.RTCPeerConnection = saved.pc;
});

function newSession(opts = {}) {
  const events = [];
  const s = new ViewerSession({
    wsUrl: 'ws://x/ws/viewer', device: '123456789', passcode: '123456', vname: 'me', vinfo: { app: 't' },
    onEvent: (type, d) => events.push([type, d]), ...opts,
  });
  opened.push(s);
  s.start();
  return { s, events, sig: signaling() };
}
const phases = (events) => events.filter(([t]) => t === 'phase').map(([, d]) => d);
const closedEvent = (events) => events.find(([t]) => t === 'closed')?.[1];

// Brings a session from "welcome" to a paired relay with the challenge answered.
async function pairedOnRelay(opts = {}) {
  globalThis.RTCPeerConnection = undefined; // no WebRTC in this browser
  const t = newSession(opts);
  t.sig.deliver(JSON.stringify({ type: 'welcome', id: 'v-1' }));
  await until(() => t.sig.json().some((m) => m.type === 'relay'));
  t.sig.deliver(JSON.stringify({ type: 'session', sid: 's9', device: '123456789', name: 'pc', relay: true, relay_token: 'tok/+=' }));
  await until(() => relaySocket());
  t.relay = relaySocket();
  t.dev = new Device();
  t.relay.deliver(JSON.stringify({ type: 'relay_ready', sid: 's9' }));
  t.relay.deliver(t.dev.challenge());
  return t;
}

test('without WebRTC the viewer goes to the relay, proves the passcode over both relay keys and is admitted by a sealed auth_ok', async () => {
  const { s, sig, relay, dev, events } = await pairedOnRelay();
  assert.deepEqual(sig.json().find((m) => m.type === 'relay'), { type: 'relay', to: '123456789' });
  assert.equal(relay.url, 'ws://x/ws/relay?sid=s9&role=viewer&token=tok%2F%2B%3D');
  assert.ok(events.some(([t, d]) => t === 'transport' && d === 'relay'));
  assert.ok(phases(events).includes('authenticating'));

  await until(() => relay.json().length === 1);
  const [auth] = relay.json();
  assert.equal(auth.t, 'auth');
  assert.equal(Buffer.from(auth.pub, 'base64').length, 65);
  assert.equal(auth.pub.length, 88);
  assert.equal(auth.h264, false, 'no WebCodecs here');
  assert.equal(auth.a, dev.expectedMac(auth.pub));
  assert.deepEqual([auth.vname, auth.vinfo], ['me', { app: 't' }]);
  dev.key(auth.pub);

  // The relay itself cannot admit the viewer with plain text.
  relay.deliver(JSON.stringify({ t: 'auth_ok', video: 'jpeg', name: 'forged' }));
  await settle();
  assert.equal(s.authed, false);
  assert.equal(s.sendCtrl({ t: 'clip_get' }), true);
  assert.equal(relay.binary().length, 0, 'nothing sealed before the device is keyed');

  relay.deliver(dev.ctrl({ t: 'peers', viewers: 1, peers: [{ name: 'me', id: 'v-1', self: true, input: true }] }));
  relay.deliver(dev.ctrl({ t: 'auth_ok', video: 'jpeg', name: 'pc', audio: 'none', perm: { input: true, clip: true, files: true } }));
  await until(() => s.authed);
  assert.ok(events.some(([t, d]) => t === 'ctrl' && d.t === 'peers'));
  assert.equal(events.find(([t]) => t === 'authed')[1].name, 'pc');

  // Once keyed: plain text is dropped, replayed frames are refused.
  relay.deliver(JSON.stringify({ t: 'perm', input: false }));
  relay.deliver(dev.seal(1, 0, JSON.stringify({ t: 'perm', input: false }), 1n));
  relay.deliver(new Uint8Array(27));
  relay.deliver(randomBytes(40));
  await settle();
  assert.equal(s.inputAllowed, true);
  assert.equal(s.relay.cipher.refused.replay, 1);
  assert.equal(closedEvent(events), undefined, 'refused frames do not end the session');

  // Everything the viewer sends now is sealed, counted from 0.
  const n0 = relay.sent.length;
  assert.equal(s.sendInput({ t: 'kd', code: 'KeyA' }), true);
  assert.equal(s.sendCtrl({ t: 'keyframe' }), true);
  const fc = s.fileChannel();
  assert.equal(fc.readyState, 'open');
  fc.send('{"t":"ls","path":""}');
  fc.send(new Uint8Array([2, 0, 0, 0, 1]));
  await until(() => relay.sent.length === n0 + 4);
  const out = relay.sent.slice(n0).map((f) => {
    assert.ok(Buffer.isBuffer(f), 'sealed frames are binary');
    const m = dev.open(f);
    return [Number(m.ctr), m.channel, m.flags, m.channel === 4 && m.flags === 1 ? [...m.payload] : m.payload.toString()];
  });
  assert.deepEqual(out, [
    [0, 3, 0, '{"t":"kd","code":"KeyA"}'],
    [1, 1, 0, '{"t":"keyframe"}'],
    [2, 4, 0, '{"t":"ls","path":""}'],
    [3, 4, 1, [2, 0, 0, 0, 1]],
  ]);
  assert.equal(relay.json().length, 2, 'only the auth and the control message sent before keying went as text');

  // Device to viewer: a JPEG frame, a file reply, a perm change; a video frame
  // in the input channel's number is ignored.
  const jpeg = Buffer.from([0xff, 0xd8, 1, 2, 3, 0xff, 0xd9]);
  const chunk = Buffer.alloc(14 + jpeg.length);
  chunk[0] = 1; chunk.writeUInt32BE(7, 1); chunk.writeUInt16BE(0, 5); chunk.writeUInt16BE(1, 7);
  chunk.writeUInt16BE(640, 9); chunk.writeUInt16BE(360, 11); jpeg.copy(chunk, 14);
  relay.deliver(dev.seal(2, 1, chunk));
  relay.deliver(dev.seal(4, 0, '{"t":"ls","path":"","entries":[]}'));
  relay.deliver(dev.seal(4, 1, Buffer.from([9, 8, 7])));
  relay.deliver(dev.seal(3, 0, '{"t":"kd"}'));
  relay.deliver(dev.ctrl({ t: 'perm', input: false, clip: true, files: true }));
  await until(() => !s.inputAllowed);
  const frame = events.find(([t]) => t === 'frame')[1];
  assert.deepEqual([frame.seq, frame.w, frame.h, [...frame.jpeg]], [7, 640, 360, [...jpeg]]);
  const files = events.filter(([t]) => t === 'file').map(([, d]) => (typeof d === 'string' ? d : [...new Uint8Array(d)]));
  assert.deepEqual(files, ['{"t":"ls","path":"","entries":[]}', [9, 8, 7]]);
  assert.equal(s.sendInput({ t: 'kd', code: 'KeyB' }), false, 'input right withdrawn');

  const stats = await s.stats();
  assert.ok(stats.bytesReceived > 0);

  s.close();
  await until(() => relay.readyState === 3);
  const bye = dev.open(relay.sent.at(-1));
  assert.deepEqual([bye.channel, bye.payload.toString()], [1, '{"t":"bye"}']);
  assert.deepEqual(sig.json().at(-1), { type: 'bye', sid: 's9' });
});

test('on the relay, refusals before admission come as plain text; a forced relay needs no WebRTC at all', async () => {
  for (const [name, reply, want] of [
    ['auth_fail', { t: 'auth_fail', remaining: 3 }, /あと 3 回/],
    ['locked', { t: 'locked', retry_sec: 600 }, /10 分後/],
  ]) {
    globalThis.RTCPeerConnection = NeverConnectingPeerConnection;
    NeverConnectingPeerConnection.last = null;
    FakeWebSocket.all = [];
    const t = newSession({ transport: 'relay' });
    t.sig.deliver(JSON.stringify({ type: 'welcome', id: 'v-1' }));
    await until(() => t.sig.json().some((m) => m.type === 'relay'));
    assert.equal(NeverConnectingPeerConnection.last, null, `${name}: no peer connection when the relay is forced`);
    t.sig.deliver(JSON.stringify({ type: 'session', sid: 's2', device: '123456789', relay: true, relay_token: 'x' }));
    await until(() => relaySocket());
    const relay = relaySocket();
    relay.deliver(JSON.stringify({ type: 'relay_ready' }));
    relay.deliver(new Device().challenge());
    await until(() => relay.json().length === 1);
    relay.deliver(JSON.stringify(reply));
    await until(() => closedEvent(t.events));
    assert.match(closedEvent(t.events).reason, want, name);
  }
});

test('asking on the relay sends the relay key; the sealed admission follows the approval', async () => {
  const { s, relay, dev } = await pairedOnRelay({ passcode: '' });
  await until(() => s.admission.stage === 'choosing');
  assert.equal(s.ask(), true);
  await until(() => relay.json().length === 1);
  const [ask] = relay.json();
  assert.deepEqual(Object.keys(ask).sort(), ['h264', 'pub', 't', 'vname']);
  assert.equal(ask.t, 'ask');
  dev.key(ask.pub);
  relay.deliver(JSON.stringify({ t: 'denied', why: '相手に断られました', timeout: false }));
  await until(() => s.admission.stage === 'choosing');
  assert.equal(s.ask(), true);
  await until(() => relay.json().length === 2);
  relay.deliver(dev.ctrl({ t: 'auth_ok', video: 'jpeg', name: 'pc' }));
  await until(() => s.authed);
});

test('a challenge without a usable relay key gets no proof', async () => {
  globalThis.RTCPeerConnection = undefined;
  const t = newSession();
  t.sig.deliver(JSON.stringify({ type: 'welcome', id: 'v-1' }));
  await until(() => t.sig.json().some((m) => m.type === 'relay'));
  t.sig.deliver(JSON.stringify({ type: 'session', sid: 's3', device: '123456789', relay: true, relay_token: 'x' }));
  await until(() => relaySocket());
  const relay = relaySocket();
  relay.deliver(JSON.stringify({ type: 'relay_ready' }));
  relay.deliver(new Device().challenge({ host_pub: 'AAAA' }));
  await until(() => closedEvent(t.events));
  assert.equal(relay.json().length, 0);
  assert.match(closedEvent(t.events).reason, /認証要求が不正/);
});

test('WebRTC that does not connect in time falls back to the relay under the same session id', async () => {
  globalThis.RTCPeerConnection = NeverConnectingPeerConnection;
  const t = newSession({ fallbackMs: 60 });
  t.sig.deliver(JSON.stringify({ type: 'welcome', id: 'v-1' }));
  await until(() => t.sig.json().some((m) => m.type === 'connect'));
  const pc = NeverConnectingPeerConnection.last;
  t.sig.deliver(JSON.stringify({ type: 'session', sid: 's1', device: '123456789', name: 'pc', relay: false, relay_token: 'r1' }));
  await settle();
  assert.equal(t.s.transport, 'webrtc', 'not before the time is up');
  await until(() => t.sig.json().some((m) => m.type === 'relay'));
  assert.deepEqual(t.sig.json().find((m) => m.type === 'relay'), { type: 'relay', to: '123456789', sid: 's1' });
  assert.equal(pc.closed, true, 'the peer connection is given up');
  assert.ok(t.events.some(([e, d]) => e === 'transport' && d === 'relay'));
  // A late answer for the WebRTC attempt changes nothing.
  t.sig.deliver(JSON.stringify({ type: 'answer', sid: 's1', payload: { sdp: 'v=0\r\n' } }));
  t.sig.deliver(JSON.stringify({ type: 'session', sid: 's1', device: '123456789', name: 'pc', relay: true, relay_token: 'r2' }));
  await until(() => relaySocket());
  assert.equal(relaySocket().url, 'ws://x/ws/relay?sid=s1&role=viewer&token=r2');
  assert.equal(pc.remoteDescription, undefined);
  assert.equal(closedEvent(t.events), undefined);
});

test('a failed peer connection before admission falls back at once; a connected one never does', async () => {
  globalThis.RTCPeerConnection = NeverConnectingPeerConnection;
  const a = newSession({ fallbackMs: 60000 });
  a.sig.deliver(JSON.stringify({ type: 'welcome', id: 'v-1' }));
  await until(() => a.sig.json().some((m) => m.type === 'connect'));
  const pc = NeverConnectingPeerConnection.last;
  pc.connectionState = 'failed';
  pc.onconnectionstatechange();
  await until(() => a.sig.json().some((m) => m.type === 'relay'));
  assert.equal(closedEvent(a.events), undefined);
  // A session notice of the abandoned WebRTC attempt that arrives late is hung up.
  a.sig.deliver(JSON.stringify({ type: 'session', sid: 's5', device: '123456789', relay: false }));
  assert.deepEqual(a.sig.json().at(-1), { type: 'bye', sid: 's5' });

  FakeWebSocket.all = [];
  const b = newSession({ fallbackMs: 40 });
  b.sig.deliver(JSON.stringify({ type: 'welcome', id: 'v-2' }));
  await until(() => b.sig.json().some((m) => m.type === 'connect'));
  const pc2 = NeverConnectingPeerConnection.last;
  pc2.connectionState = 'connected';
  pc2.onconnectionstatechange();
  await new Promise((r) => setTimeout(r, 120));
  assert.ok(!b.sig.json().some((m) => m.type === 'relay'));
  assert.equal(b.s.transport, 'webrtc');
  assert.equal(pc2.closed, false);
});
