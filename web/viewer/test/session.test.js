import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, pbkdf2Sync, randomBytes } from 'node:crypto';

import { ViewerSession, iceServersFrom } from '../session.js';

// Minimal stand-ins for the browser's WebSocket and RTCPeerConnection, enough
// to drive a session through signaling, the challenge and admission.
const VIEWER_FP = 'AB'.repeat(32);
const HOST_FP = 'CD'.repeat(32);
const colons = (hex) => hex.match(/../g).join(':');
const OFFER = `v=0\r\na=fingerprint:sha-256 ${colons(VIEWER_FP).toLowerCase()}\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n`;
const ANSWER = `v=0\r\na=fingerprint:sha-256 ${colons(HOST_FP)}\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n`;

class FakeWebSocket {
  static OPEN = 1;
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = FakeWebSocket.OPEN;
    this.sent = [];
    FakeWebSocket.last = this;
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.readyState = 3; }
  deliver(msg) { this.onmessage({ data: JSON.stringify(msg) }); }
  sentOf(type) { return this.sent.filter((m) => m.type === type); }
}

class FakeChannel {
  constructor(label, opts) {
    this.label = label;
    this.opts = opts;
    this.readyState = 'connecting';
    this.bufferedAmount = 0;
    this.sent = [];
  }
  send(data) { this.sent.push(typeof data === 'string' ? JSON.parse(data) : data); }
  open() { this.readyState = 'open'; this.onopen?.(); }
}

class FakePeerConnection {
  static last = null;
  constructor(config) {
    this.config = config;
    this.channels = {};
    this.transceivers = [];
    this.added = [];
    this.closed = false;
    this.connectionState = 'new';
    FakePeerConnection.last = this;
  }
  createDataChannel(label, opts) { return (this.channels[label] = new FakeChannel(label, opts)); }
  addTransceiver(kind, init) { this.transceivers.push({ kind, ...init }); }
  async createOffer() { return { type: 'offer', sdp: OFFER }; }
  async setLocalDescription(d) { this.localDescription = d; }
  async setRemoteDescription(d) { this.remoteDescription = d; }
  async addIceCandidate(c) { this.added.push(c); }
  close() { this.closed = true; }
  candidate(c) { this.onicecandidate({ candidate: c && { candidate: c.candidate, toJSON: () => c } }); }
}

const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(fn, ms = 5000) {
  const t0 = Date.now();
  while (!fn()) {
    if (Date.now() - t0 > ms) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 5));
  }
}

let saved;
beforeEach(() => {
  saved = { ws: globalThis.WebSocket, pc: globalThis.RTCPeerConnection };
  globalThis.WebSocket = FakeWebSocket;
  globalThis.RTCPeerConnection = FakePeerConnection;
});
// Sessions a failed assertion left open would keep the run alive (timers).
const opened = [];
afterEach(() => {
  for (const s of opened.splice(0)) s.close();
  globalThis.WebSocket = saved.ws;
  globalThis.RTCPeerConnection = saved.pc;
});

// Starts a session and brings it to the point where the answer is set.
async function started(opts = {}) {
  const events = [];
  const s = new ViewerSession({
    wsUrl: 'ws://x/ws/viewer', device: '123 456 789', passcode: '123456', vname: 'me', vinfo: { app: 't' },
    onEvent: (type, d) => events.push([type, d]), ...opts,
  });
  opened.push(s);
  s.start();
  const ws = FakeWebSocket.last;
  ws.deliver({ type: 'welcome', id: 'v-1' });
  await until(() => ws.sentOf('connect').length === 1);
  return { s, ws, pc: FakePeerConnection.last, events };
}

async function answered(opts) {
  const t = await started(opts);
  t.ws.deliver({ type: 'session', sid: 's1', device: '123456789', name: 'pc' });
  t.ws.deliver({ type: 'answer', from: '123456789', sid: 's1', payload: { sdp: ANSWER } });
  await until(() => t.s.remoteSet);
  return t;
}

function challenge({ autoSalt = randomBytes(16), fixedSalt = Buffer.alloc(16), hostFp = HOST_FP, canAsk = false } = {}) {
  const nonce = randomBytes(32);
  return {
    nonce, autoSalt,
    msg: {
      t: 'challenge', nonce: nonce.toString('base64'), auto_salt: autoSalt.toString('base64'),
      fixed_salt: fixedSalt.toString('base64'), iters: 1000, name: 'pc', transport: 'webrtc', can_ask: canAsk, host_fp: hostFp,
    },
  };
}

const fromHost = (pc, msg) => pc.channels.ctrl.onmessage({ data: JSON.stringify(msg) });
const closedEvent = (events) => events.find(([t]) => t === 'closed')?.[1];

test('signaling: offer, channels, and ICE held back until the session and the answer exist', async () => {
  const { s, ws, pc } = await started();
  const [connect] = ws.sentOf('connect');
  assert.deepEqual(connect, { type: 'connect', to: '123456789', payload: { sdp: OFFER } });
  assert.deepEqual(Object.keys(pc.channels), ['ctrl', 'input', 'file', 'video']);
  for (const dc of Object.values(pc.channels)) assert.equal(dc.opts.ordered, true);
  assert.ok(pc.transceivers.some((t) => t.kind === 'audio' && t.direction === 'recvonly'));

  pc.candidate({ candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 });
  pc.candidate(null); // end of candidates is not sent
  assert.equal(ws.sentOf('ice').length, 0, 'no session id yet');
  ws.deliver({ type: 'ice', from: '123456789', sid: 's1', payload: { candidate: 'candidate:9 1 udp 1 127.0.0.1 6000 typ host', sdpMid: '0' } });
  ws.deliver({ type: 'session', sid: 's1', device: '123456789', name: 'pc' });
  assert.deepEqual(ws.sentOf('ice').map((m) => [m.sid, m.payload.candidate]), [['s1', 'candidate:1 1 udp 1 127.0.0.1 5000 typ host']]);
  assert.equal(pc.added.length, 0, 'remote candidates wait for the answer');

  ws.deliver({ type: 'answer', from: '123456789', sid: 'other', payload: { sdp: 'v=0' } });
  await tick();
  assert.equal(s.remoteSet, false, "another session's answer is ignored");
  ws.deliver({ type: 'answer', from: '123456789', sid: 's1', payload: { sdp: ANSWER } });
  await until(() => pc.added.length === 1);
  ws.deliver({ type: 'ice', sid: 's1', payload: { candidate: '' } });
  ws.deliver({ type: 'ice', sid: 's1', payload: { candidate: 'candidate:10 1 udp 1 127.0.0.1 6001 typ host', sdpMid: '0' } });
  await until(() => pc.added.length === 2);
  assert.equal(pc.remoteDescription.sdp, ANSWER);
  s.close();
});

test('a video track is offered only when H.264 is wanted and the browser can receive it', async () => {
  const saved = globalThis.RTCRtpReceiver;
  const receiver = (codecs) => ({ getCapabilities: (kind) => (kind === 'video' ? { codecs: codecs.map((mimeType) => ({ mimeType })) } : null) });
  const chromium = receiver(['video/VP8', 'video/H264', 'video/rtx']);
  const firefoxNoPlugin = receiver(['video/VP8', 'video/VP9', 'video/AV1', 'video/rtx']);
  const cases = [
    { name: 'Chromium', rx: chromium, h264: true, video: true, capable: true },
    { name: 'Chromium, H.264 turned off', rx: chromium, h264: false, video: false, capable: true },
    { name: 'Firefox without OpenH264', rx: firefoxNoPlugin, h264: true, video: false, capable: false },
    { name: 'no RTCRtpReceiver', rx: undefined, h264: true, video: false, capable: false },
    { name: 'getCapabilities throws', rx: { getCapabilities: () => { throw new Error('no'); } }, h264: true, video: false, capable: false },
  ];
  try {
    for (const c of cases) {
      globalThis.RTCRtpReceiver = c.rx;
      const { s, pc } = await started({ h264: c.h264 });
      assert.equal(pc.transceivers.some((t) => t.kind === 'video'), c.video, c.name);
      assert.ok(pc.transceivers.some((t) => t.kind === 'audio'), c.name);
      assert.equal(s.h264Capable, c.capable, c.name);
      assert.equal(s.askedH264, c.h264, c.name);
      s.close();
    }
  } finally {
    globalThis.RTCRtpReceiver = saved;
  }
});

test('challenge: the auth reply carries a MAC the device can verify; admission enables input', async () => {
  const { s, pc, events } = await answered();
  pc.channels.ctrl.open();
  assert.equal(s.sendInput({ t: 'mm', x: 1, y: 1 }), false, 'no input before admission');
  const ch = challenge();
  fromHost(pc, ch.msg);
  await until(() => pc.channels.ctrl.sent.length === 1);
  const [auth] = pc.channels.ctrl.sent;
  const binding = Buffer.concat([ch.nonce, Buffer.from(VIEWER_FP), Buffer.from(HOST_FP)]);
  const key = pbkdf2Sync('123456', ch.autoSalt, 1000, 32, 'sha256');
  assert.equal(auth.a, createHmac('sha256', key).update(binding).digest('base64'));
  assert.equal(auth.f, undefined, 'no fixed passcode offered');
  assert.deepEqual([auth.t, auth.vname, auth.vinfo], ['auth', 'me', { app: 't' }]);

  // Frames before admission are not shown.
  pc.channels.video.onmessage({ data: new Uint8Array([1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0xff]).buffer });
  fromHost(pc, { t: 'auth_ok', video: 'jpeg', name: 'pc' });
  await until(() => s.authed);
  assert.equal(s.video, 'jpeg');
  assert.ok(events.some(([t, d]) => t === 'authed' && d.name === 'pc'));
  assert.ok(!events.some(([t]) => t === 'frame'));

  pc.channels.input.readyState = 'open';
  assert.equal(s.sendInput({ t: 'kd', code: 'KeyA' }), true);
  pc.channels.input.bufferedAmount = 10 * 1024 * 1024;
  assert.equal(s.sendInput({ t: 'mm', x: 1, y: 1 }), false, 'moves give way to a backlog');
  assert.equal(s.sendInput({ t: 'ku', code: 'KeyA' }), true, 'key releases never do');

  fromHost(pc, { t: 'stats', fps: 3 });
  assert.ok(events.some(([t, d]) => t === 'ctrl' && d.t === 'stats'));
  s.close();
  assert.deepEqual(pc.channels.ctrl.sent.at(-1), { t: 'bye' });
  assert.equal(pc.closed, true);
});

test('failures end the session with a message for the person', async () => {
  const cases = [
    ['auth_fail', async ({ pc }) => fromHost(pc, { t: 'auth_fail', remaining: 2 }), /あと 2 回/],
    ['locked', async ({ pc }) => fromHost(pc, { t: 'locked', retry_sec: 125 }), /2 分 5 秒後/],
    ['device offline', async ({ ws }) => ws.deliver({ type: 'error', code: 'device_offline', error: 'x', device: '123456789' }), /オフライン/],
    ['device refuses', async ({ ws }) => ws.deliver({ type: 'error', from: '123456789', sid: 's1', payload: { error: 'この端末は共有を停止しています' } }), /共有を停止/],
    ['device hangs up', async ({ ws }) => ws.deliver({ type: 'bye', from: '123456789', sid: 's1' }), /終了しました/],
    ['control channel lost', async ({ pc }) => pc.channels.ctrl.onclose(), /切れました/],
    ['signaling lost', async ({ ws }) => ws.onclose(), /サーバー/],
  ];
  for (const [name, act, want] of cases) {
    const t = await answered();
    t.pc.channels.ctrl.open();
    await act(t);
    const closed = closedEvent(t.events);
    assert.ok(closed, name);
    assert.match(closed.reason, want, name);
    assert.equal(closed.error, true, name);
    assert.equal(t.pc.closed, true, name);
    t.s.close(); // idempotent
    assert.equal(t.events.filter(([e]) => e === 'closed').length, 1, name);
  }
});

test('a challenge whose fingerprint differs from the answer gets no proof', async () => {
  const { pc, events } = await answered();
  pc.channels.ctrl.open();
  fromHost(pc, challenge({ hostFp: 'EF'.repeat(32) }).msg);
  await until(() => closedEvent(events));
  assert.equal(pc.channels.ctrl.sent.length, 0);
  assert.match(closedEvent(events).reason, /第三者/);
});

// The MAC the device expects for a challenge and a passcode.
function expectedMac(ch, passcode) {
  const binding = Buffer.concat([ch.nonce, Buffer.from(VIEWER_FP), Buffer.from(HOST_FP)]);
  return createHmac('sha256', pbkdf2Sync(passcode, ch.autoSalt, 1000, 32, 'sha256')).update(binding).digest('base64');
}
const phases = (events) => events.filter(([t]) => t === 'phase').map(([, d]) => d);

test('without a passcode the viewer waits for the choice; asking, refusal and asking again keep the connection', async () => {
  const { s, pc, events } = await answered({ passcode: '' });
  const ctrl = pc.channels.ctrl;
  assert.equal(s.ask(), false, 'nothing to ask before the control channel is up');
  ctrl.open();
  assert.equal(s.ask(), false, 'nothing to ask before the challenge');
  fromHost(pc, challenge({ canAsk: true }).msg);
  await until(() => phases(events).includes('choosing'));
  assert.equal(ctrl.sent.length, 0, 'neither a proof nor a question goes by itself');
  assert.deepEqual(events.find(([t]) => t === 'challenge')[1], { canAsk: true, name: 'pc' });

  const before = Date.now();
  assert.equal(s.ask(), true);
  assert.deepEqual(ctrl.sent, [{ t: 'ask', vname: 'me' }]);
  assert.equal(phases(events).at(-1), 'asking');
  assert.ok(events.find(([t]) => t === 'asking')[1].at >= before);
  assert.equal(s.ask(), false, 'one question at a time');
  assert.equal(ctrl.sent.length, 1);

  fromHost(pc, { t: 'denied', why: '相手から返事がありません', timeout: true });
  await until(() => events.some(([t]) => t === 'denied'));
  assert.deepEqual(events.find(([t]) => t === 'denied')[1], { text: '相手から返事がありません（時間切れ）', why: '相手から返事がありません', timeout: true });
  assert.equal(phases(events).at(-1), 'choosing');
  assert.equal(closedEvent(events), undefined, 'a refusal does not end the connection');
  assert.equal(pc.closed, false);

  assert.equal(s.ask(), true, 'asks again');
  assert.deepEqual(ctrl.sent.at(-1), { t: 'ask', vname: 'me' });
  fromHost(pc, { t: 'peers', viewers: 1, peers: [{ name: 'me', id: 'v-1', since: 1, self: true, input: true }] });
  fromHost(pc, { t: 'auth_ok', video: 'jpeg', name: 'pc', perm: { input: true, clip: true, files: true } });
  await until(() => s.authed);
  assert.ok(events.some(([t, d]) => t === 'ctrl' && d.t === 'peers'), 'the peers sent just before admission reach the page');
  assert.equal(phases(events).at(-1), 'authed');
  assert.equal(s.ask(), false, 'nothing to ask once admitted');
  s.close();
});

test('a passcode typed after a refusal, or while the question is pending, answers the newest challenge', async () => {
  for (const pendingQuestion of [false, true]) {
    const { s, pc, events } = await answered({ passcode: '' });
    const ctrl = pc.channels.ctrl;
    ctrl.open();
    fromHost(pc, challenge({ canAsk: true }).msg);
    await until(() => phases(events).includes('choosing'));
    s.ask();
    if (!pendingQuestion) {
      fromHost(pc, { t: 'denied', why: '相手に断られました', timeout: false });
      await until(() => phases(events).at(-1) === 'choosing');
    }
    const newer = challenge({ canAsk: true });
    fromHost(pc, newer.msg);
    assert.equal(await s.authenticate('123456'), true);
    const auth = ctrl.sent.at(-1);
    assert.equal(auth.t, 'auth');
    assert.equal(auth.a, expectedMac(newer, '123456'), `pending=${pendingQuestion}`);
    assert.equal(await s.authenticate('123456'), false, 'one proof at a time');
    // A refusal that crossed the passcode changes nothing.
    fromHost(pc, { t: 'denied', why: '相手から返事がありません', timeout: true });
    await tick();
    assert.equal(phases(events).at(-1), 'authenticating');
    s.close();
  }
});

test('a device that takes no requests: no question is sent, a passcode still works', async () => {
  for (const askNow of [false, true]) {
    const { s, pc, events } = await answered({ passcode: '', askNow });
    pc.channels.ctrl.open();
    const ch = challenge({ canAsk: false });
    fromHost(pc, ch.msg);
    await until(() => phases(events).includes('choosing'));
    assert.equal(s.ask(), false);
    assert.equal(pc.channels.ctrl.sent.length, 0);
    assert.equal(closedEvent(events), undefined);
    await s.authenticate('123456');
    assert.equal(pc.channels.ctrl.sent[0].a, expectedMac(ch, '123456'));
    s.close();
  }
  // askNow with a device that takes requests asks at once.
  const { s, pc, events } = await answered({ passcode: '', askNow: true });
  pc.channels.ctrl.open();
  fromHost(pc, challenge({ canAsk: true }).msg);
  await until(() => pc.channels.ctrl.sent.length === 1);
  assert.deepEqual(pc.channels.ctrl.sent[0], { t: 'ask', vname: 'me' });
  assert.ok(!phases(events).includes('choosing'));
  s.close();
});

test('input stops at once when the device withdraws the right and resumes when it gives it back', async () => {
  const cases = [
    // [name, perm in auth_ok, "perm" messages after it, input goes]
    ['all rights', { input: true, clip: true, files: true }, [], true],
    ['admitted without input', { input: false, clip: true, files: true }, [], false],
    ['withdrawn later', { input: true, clip: true, files: true }, [{ input: false, clip: true, files: true }], false],
    ['withdrawn and given back', { input: true }, [{ input: false }, { input: true, clip: false, files: false }], true],
    ['other rights withdrawn', { input: true }, [{ input: true, clip: false, files: false }], true],
  ];
  for (const [name, perm, later, goes] of cases) {
    const { s, pc } = await answered();
    pc.channels.ctrl.open();
    fromHost(pc, challenge().msg);
    await until(() => pc.channels.ctrl.sent.length === 1);
    fromHost(pc, { t: 'auth_ok', video: 'jpeg', name: 'pc', perm });
    await until(() => s.authed);
    for (const p of later) fromHost(pc, { t: 'perm', ...p });
    await tick();
    const input = pc.channels.input;
    input.readyState = 'open';
    for (const ev of [{ t: 'mm', x: 1, y: 1 }, { t: 'kd', code: 'KeyA' }, { t: 'ku', code: 'KeyA' }, { t: 'text', s: 'x' }]) {
      assert.equal(s.sendInput(ev), goes, `${name}: ${ev.t}`);
    }
    assert.equal(input.sent.length, goes ? 4 : 0, name);
    assert.equal(s.sendInput({ t: 'mm', x: 2, y: 2 }, { ignorePerm: true }), true, `${name}: forced`);
    s.close();
  }

  // A "perm" before admission counts once admitted without one in auth_ok.
  const { s, pc } = await answered();
  pc.channels.ctrl.open();
  fromHost(pc, challenge().msg);
  await until(() => pc.channels.ctrl.sent.length === 1);
  fromHost(pc, { t: 'perm', input: false, clip: true, files: true });
  fromHost(pc, { t: 'auth_ok', video: 'jpeg', name: 'pc' });
  await until(() => s.authed);
  pc.channels.input.readyState = 'open';
  assert.equal(s.sendInput({ t: 'kd', code: 'KeyA' }), false);
  s.close();
});

test('ICE servers announced by the server are kept in the standard shape', () => {
  assert.deepEqual(iceServersFrom([
    { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'p' },
    { urls: ['stun:a', 5] },
    { urls: [] }, null, 'x',
  ]), [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'p' }, { urls: ['stun:a'] }]);
  assert.deepEqual(iceServersFrom(undefined), []);
});
