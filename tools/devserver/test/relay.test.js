'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startServer, enroll, connect } = require('./helpers');

// Percent-encodes every byte, as a strict query escaper might: the server
// must decode the values back.
function escapeAll(s) {
  return [...Buffer.from(s)].map((b) => `%${b.toString(16).padStart(2, '0').toUpperCase()}`).join('');
}

function relayUrl(server, sid, role, token, escape = encodeURIComponent) {
  return `${server.wsUrl}/ws/relay?sid=${escape(sid)}&role=${role}&token=${escape(token)}`;
}

async function setup(t) {
  const server = await startServer();
  t.after(() => server.stop());
  const dev = await enroll(server);
  const device = await connect(`${server.wsUrl}/ws/device?token=${encodeURIComponent(dev.token)}&version=0.3.16`);
  await device.expect('hello');
  const viewer = await connect(`${server.wsUrl}/ws/viewer`);
  const { id: viewerId } = await viewer.expect('welcome');
  return { server, dev, device, viewer, viewerId };
}

async function requestRelay(ctx, extra = {}) {
  ctx.viewer.send({ type: 'relay', to: ctx.dev.id, ...extra });
  const session = await ctx.viewer.expect('session');
  assert.equal(session.relay, true);
  const msg = await ctx.device.next((m) => m.type === 'relay' && m.sid === session.sid);
  return { session, msg };
}

test('relay pairing and forwarding', async (t) => {
  const ctx = await setup(t);
  const { server, dev, viewerId } = ctx;

  await t.test('"relay" reaches the device with sid, from and from_ip', async () => {
    const { session, msg } = await requestRelay(ctx);
    assert.equal(msg.from, viewerId);
    assert.equal(msg.from_ip, '127.0.0.1');
    assert.equal(msg.sid, session.sid);
  });

  await t.test('both sides get "relay_ready", then frames pass unchanged both ways', async () => {
    const { session } = await requestRelay(ctx);
    const host = await connect(relayUrl(server, session.sid, 'host', dev.token, escapeAll));
    host.send('sent before the viewer is there'); // dropped: not paired yet
    const view = await connect(relayUrl(server, session.sid, 'viewer', session.relay_token, escapeAll));
    const hr = await host.next();
    const vr = await view.next();
    assert.ok(hr.raw.includes('relay_ready'));
    assert.ok(vr.raw.includes('relay_ready'));

    host.send('{"t":"challenge","nonce":"abc"}');
    const text = await view.next();
    assert.equal(text.raw, '{"t":"challenge","nonce":"abc"}');

    const sealed = crypto.randomBytes(70000);
    view.send(sealed);
    const got = await host.next();
    assert.ok(got.binary && got.binary.equals(sealed), 'binary frame arrives byte for byte');

    const frames = [];
    for (let i = 0; i < 200; i++) frames.push(crypto.randomBytes(1 + (i * 997) % 30000));
    for (const f of frames) host.send(f);
    for (const f of frames) assert.ok((await view.next()).binary.equals(f), 'frames keep their order');

    const big = crypto.randomBytes(8 * 1024 * 1024);
    host.send(big);
    assert.ok((await view.next()).binary.equals(big), 'an 8 MiB frame passes');

    assert.ok(await view.nothing((m) => m.raw === 'sent before the viewer is there', 50));

    await view.close();
    const closed = await host.closed;
    assert.equal(closed.code, 1000, 'the host is closed when the viewer leaves');
  });

  await t.test('the viewer may fall back to the relay on its WebRTC session id', async () => {
    ctx.viewer.send({ type: 'connect', to: dev.id, payload: { sdp: 'offer' } });
    const s = await ctx.viewer.expect('session');
    await ctx.device.next((m) => m.type === 'connect' && m.sid === s.sid);
    await assert.rejects(connect(relayUrl(server, s.sid, 'host', dev.token)), (e) => e.status === 404,
      'no relay before it was asked for');
    const { session } = await requestRelay(ctx, { sid: s.sid });
    assert.equal(session.sid, s.sid);
    const view = await connect(relayUrl(server, s.sid, 'viewer', session.relay_token));
    const host = await connect(relayUrl(server, s.sid, 'host', dev.token));
    assert.ok((await view.next()).raw.includes('relay_ready'));
    assert.ok((await host.next()).raw.includes('relay_ready'));

    ctx.viewer.send({ type: 'bye', sid: s.sid });
    await ctx.device.next((m) => m.type === 'bye' && m.sid === s.sid);
    assert.equal((await host.closed).code, 1000, 'bye ends the relay too');
    await view.closed;
  });

  await t.test('wrong tokens, roles and session ids are refused', async () => {
    const { session } = await requestRelay(ctx);
    const other = await enroll(server);
    const cases = [
      [relayUrl(server, session.sid, 'host', 'nope'), 401],
      [relayUrl(server, session.sid, 'host', other.token), 401],
      [relayUrl(server, session.sid, 'host', session.relay_token), 401],
      [relayUrl(server, session.sid, 'viewer', dev.token), 401],
      [relayUrl(server, session.sid, 'viewer', ''), 401],
      [relayUrl(server, 'f'.repeat(24), 'host', dev.token), 404],
      [relayUrl(server, session.sid, 'admin', dev.token), 400],
      [`${server.wsUrl}/ws/nowhere`, 404],
    ];
    for (const [url, status] of cases) {
      await assert.rejects(connect(url), (e) => e.status === status, url);
    }
    assert.ok(server.alive());
  });
});

test('keep-alive and waiting limits', async (t) => {
  const server = await startServer({ args: ['--heartbeat-sec', '0.3', '--relay-wait-sec', '0.5'] });
  t.after(() => server.stop());
  const dev = await enroll(server);
  const device = await connect(`${server.wsUrl}/ws/device?token=${encodeURIComponent(dev.token)}&version=0.3.16`);
  await device.expect('hello');
  const viewer = await connect(`${server.wsUrl}/ws/viewer`);
  await viewer.expect('welcome');

  await t.test('sockets are pinged, and one that never answers is cut', async () => {
    let pings = 0;
    device.ws.on('ping', () => { pings++; });
    const mute = await connect(`${server.wsUrl}/ws/viewer`, { autoPong: false });
    const closed = await mute.closed;
    assert.equal(closed.code, 1006, 'terminated without a close frame');
    assert.ok(pings >= 2, `device saw ${pings} pings`);
    assert.equal(device.ws.readyState, 1, 'a socket that answers pings stays up');
  });

  await t.test('a relay side without a partner is closed after the wait', async () => {
    viewer.send({ type: 'relay', to: dev.id });
    const session = await viewer.expect('session');
    const host = await connect(relayUrl(server, session.sid, 'host', dev.token));
    const closed = await host.closed;
    assert.equal(closed.code, 4008);
  });
});

test('a metered relay is closed once a side has sent its allowance', async (t) => {
  const server = await startServer({ args: ['--relay-max-mb', '1'] });
  t.after(() => server.stop());
  const dev = await enroll(server);
  const device = await connect(`${server.wsUrl}/ws/device?token=${encodeURIComponent(dev.token)}&version=0.3.16`);
  await device.expect('hello');
  const viewer = await connect(`${server.wsUrl}/ws/viewer`);
  await viewer.expect('welcome');
  const ctx = { dev, device, viewer };
  const { session } = await requestRelay(ctx);
  const host = await connect(relayUrl(server, session.sid, 'host', dev.token));
  const view = await connect(relayUrl(server, session.sid, 'viewer', session.relay_token));
  await host.next();
  await view.next();

  const chunk = crypto.randomBytes(256 * 1024);
  for (let i = 0; i < 4; i++) host.send(chunk);
  for (let i = 0; i < 4; i++) assert.ok((await view.next()).binary.equals(chunk), 'the allowance passes whole');
  host.send(Buffer.from([1]));
  const [hc, vc] = await Promise.all([host.closed, view.closed]);
  assert.equal(hc.code, 4009);
  assert.equal(vc.code, 4009);
  assert.ok(await view.nothing((m) => m.binary && m.binary.length === 1, 50), 'the byte past it is not passed');
  assert.ok(server.alive());
});
