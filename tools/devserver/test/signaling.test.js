'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, enroll, connect } = require('./helpers');

const OFFER = { sdp: 'v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n' };

function deviceUrl(server, token) {
  return `${server.wsUrl}/ws/device?token=${encodeURIComponent(token)}&version=${encodeURIComponent('0.3.16')}`;
}

async function online(server, dev) {
  const ws = await connect(deviceUrl(server, dev.token));
  const hello = await ws.expect('hello');
  assert.equal(hello.id, dev.id);
  return ws;
}

async function viewer(server) {
  const ws = await connect(`${server.wsUrl}/ws/viewer`);
  const welcome = await ws.expect('welcome');
  ws.id = welcome.id;
  return ws;
}

// Opens a session from viewer v to device d; returns the sid.
async function openSession(v, d, devId) {
  v.send({ type: 'connect', to: devId, payload: OFFER });
  const session = await v.expect('session');
  const msg = await d.next((m) => m.type === 'connect' && m.sid === session.sid);
  return { sid: session.sid, connect: msg, session };
}

test('device socket', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const dev = await enroll(server);

  await t.test('a bad or missing token gets HTTP 401 on the upgrade', async () => {
    for (const url of [deviceUrl(server, 'wrong'), `${server.wsUrl}/ws/device`, deviceUrl(server, `${dev.token}x`)]) {
      await assert.rejects(connect(url), (err) => err.status === 401);
    }
  });

  await t.test('a good token is greeted with "hello" and shows the device online', async () => {
    const d = await online(server, dev);
    const list = await (await fetch(`${server.url}/api/v1/devices`)).json();
    assert.equal(list.devices.find((x) => x.id === dev.id).online, true);
    await d.close();
    let shown = true;
    for (let i = 0; i < 50 && shown; i++) {
      const l = await (await fetch(`${server.url}/api/v1/devices`)).json();
      shown = l.devices.find((x) => x.id === dev.id).online;
      if (shown) await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(shown, false);
  });

  await t.test('a re-enrolled device loses its old token', async () => {
    const again = await enroll(server, { key: dev.key });
    await assert.rejects(connect(deviceUrl(server, dev.token)), (err) => err.status === 401);
    const d = await online(server, again);
    await d.close();
  });
});

test('viewer to device signaling', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const dev = await enroll(server, { hostname: 'office' });
  const d = await online(server, dev);
  const v = await viewer(server);
  const v2 = await viewer(server);

  await t.test('"connect" reaches the device with sid, from and from_ip; "answer" with "to" reaches that viewer', async () => {
    const { sid, connect: msg, session } = await openSession(v, d, dev.id);
    assert.equal(session.name, 'office');
    assert.match(sid, /^[0-9a-f]{24}$/);
    assert.deepEqual(Object.keys(msg), ['type', 'from', 'sid', 'payload', 'from_ip', 'raw']);
    assert.equal(msg.from, v.id);
    assert.equal(msg.from_ip, '127.0.0.1');
    assert.deepEqual(msg.payload, OFFER);

    d.send({ type: 'answer', to: v.id, sid, payload: { sdp: 'answer-sdp' } });
    const answer = await v.expect('answer');
    assert.equal(answer.sid, sid);
    assert.equal(answer.from, dev.id);
    assert.deepEqual(answer.payload, { sdp: 'answer-sdp' });
    assert.ok(await v2.nothing((m) => m.type === 'answer'), 'the other viewer hears nothing');

    const cand = { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    v.send({ type: 'ice', sid, payload: cand });
    const ice = await d.expect('ice');
    assert.deepEqual({ from: ice.from, sid: ice.sid, payload: ice.payload, from_ip: ice.from_ip },
      { from: v.id, sid, payload: cand, from_ip: '127.0.0.1' });
    d.send({ type: 'ice', to: v.id, sid, payload: cand });
    assert.deepEqual((await v.expect('ice')).payload, cand);

    d.send({ type: 'error', to: v.id, sid, payload: { error: 'この端末は共有を停止しています' } });
    assert.equal((await v.expect('error')).payload.error, 'この端末は共有を停止しています');

    v.send({ type: 'bye', sid });
    const bye = await d.expect('bye');
    assert.equal(bye.sid, sid);
    assert.equal(bye.from, v.id);
    v.send({ type: 'ice', sid, payload: cand });
    assert.equal((await v.expect('error')).code, 'unknown_session', 'the session is gone after bye');
  });

  await t.test('the device id may be typed in groups', async () => {
    v.send({ type: 'connect', to: `${dev.id.slice(0, 3)} ${dev.id.slice(3, 6)} ${dev.id.slice(6)}`, payload: OFFER });
    const s = await v.expect('session');
    assert.equal(s.device, dev.id);
    await d.next((m) => m.type === 'connect' && m.sid === s.sid);
    v.send({ type: 'bye', sid: s.sid });
    await d.expect('bye');
  });

  await t.test('a device can reach only the viewer of its own session', async () => {
    const { sid } = await openSession(v, d, dev.id);
    d.send({ type: 'answer', to: v2.id, sid, payload: { sdp: 'x' } });
    d.send({ type: 'answer', to: v.id, sid: 'nope', payload: { sdp: 'x' } });
    d.send({ type: 'answer', sid, payload: { sdp: 'x' } });
    d.send({ type: 'session', to: v.id, sid, relay_token: 'fake' });
    assert.ok(await v.nothing((m) => m.type === 'answer' || m.type === 'session'));
    const refused = await d.next((m) => m.type === 'error' && m.sid === 'nope');
    assert.match(refused.error, /no such session/);
    assert.ok(await v2.nothing((m) => m.type === 'answer', 50));

    const other = await enroll(server);
    const od = await online(server, other);
    od.send({ type: 'answer', to: v.id, sid, payload: { sdp: 'forged' } });
    assert.ok(await v.nothing((m) => m.type === 'answer'));
    await od.close();

    // Nor can another viewer act on this session.
    v2.send({ type: 'bye', sid });
    assert.equal((await v2.expect('error')).code, 'unknown_session');
    assert.ok(await d.nothing((m) => m.type === 'bye' && m.sid === sid));
    v.send({ type: 'bye', sid });
    await d.expect('bye');
  });

  await t.test('unknown and offline devices are reported clearly', async () => {
    v.send({ type: 'connect', to: '000000001', payload: OFFER });
    const unknown = await v.expect('error');
    assert.equal(unknown.code, 'unknown_device');
    assert.equal(unknown.device, '000000001');

    const sleeper = await enroll(server);
    v.send({ type: 'relay', to: sleeper.id });
    const offline = await v.expect('error');
    assert.equal(offline.code, 'device_offline');
    assert.match(offline.error, /offline/);
  });

  await t.test('bad input is answered with an error and never breaks the server', async () => {
    const bad = [
      'not json',
      '[1,2]',
      '"text"',
      '{}',
      JSON.stringify({ type: 42 }),
      JSON.stringify({ type: 'connect', to: dev.id }),
      JSON.stringify({ type: 'connect', to: dev.id, payload: { sdp: '' } }),
      JSON.stringify({ type: 'connect', to: dev.id, payload: 'sdp' }),
      JSON.stringify({ type: 'connect', to: 'abc', payload: OFFER }),
      JSON.stringify({ type: 'ice', payload: {} }),
      JSON.stringify({ type: 'bye', sid: { x: 1 } }),
      JSON.stringify({ type: 'dance' }),
      Buffer.from([1, 2, 3]),
    ];
    for (const m of bad) {
      v.send(m);
      const e = await v.expect('error');
      assert.ok(['bad_message', 'unknown_session'].includes(e.code), `${m}: ${e.code}`);
    }
    assert.ok(await d.nothing((m) => m.type === 'connect'), 'nothing reached the device');

    d.send('not json');
    d.send(Buffer.from([0xff, 0x00]));
    d.send({ type: 'answer' });

    // An oversize message closes only that socket.
    const big = await viewer(server);
    big.send(JSON.stringify({ type: 'connect', to: dev.id, payload: { sdp: 'x'.repeat(2 * 1024 * 1024) } }));
    const closed = await big.closed;
    assert.equal(closed.code, 1009);

    v.send({ type: 'ping' });
    await v.expect('pong');
    const { sid } = await openSession(v, d, dev.id);
    v.send({ type: 'bye', sid });
    await d.expect('bye');
    assert.ok(server.alive());
  });

  await t.test('a viewer leaving says bye to the device; a device leaving says bye to the viewer', async () => {
    const v3 = await viewer(server);
    const { sid } = await openSession(v3, d, dev.id);
    await v3.close();
    const bye = await d.next((m) => m.type === 'bye' && m.sid === sid);
    assert.equal(bye.from, v3.id);

    const s2 = await openSession(v, d, dev.id);
    await d.close();
    const gone = await v.next((m) => m.type === 'bye' && m.sid === s2.sid);
    assert.equal(gone.from, dev.id);
    v.send({ type: 'connect', to: dev.id, payload: OFFER });
    assert.equal((await v.expect('error')).code, 'device_offline');
  });

  await t.test('a second connection of the same device replaces the first', async () => {
    const first = await online(server, dev);
    const { sid } = await openSession(v, first, dev.id);
    const second = await online(server, dev);
    const closed = await first.closed;
    assert.equal(closed.code, 4001);
    await v.next((m) => m.type === 'bye' && m.sid === sid);
    const s = await openSession(v, second, dev.id);
    assert.ok(s.sid);
    await second.close();
  });
});
