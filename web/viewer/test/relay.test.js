import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CH_CONTROL, CH_FILE, CH_INPUT, INFO_H2V, INFO_V2H, MIN_FRAME, RelayChannel, RelayCipher, decodePublicKey, deriveRelayKeys,
  frameCounter, hkdf32, newKeyPair, nonceFor, relayUrl, sharedSecret,
} from '../relay.js';
import { AuthError, relayPasscodeProof } from '../auth.js';
import { askMsg, authMsg } from '../proto.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const b64url = (h) => Buffer.from(h, 'hex').toString('base64url');

// Fixed vectors, computed outside this code base with python3's
// "cryptography" package (ECDH on SECP256R1, HKDF with SHA-256, AESGCM) and
// the HKDF of "openssl kdf ... HKDF" for the h2v key. Inputs:
//   viewer private scalar  c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721
//   device private scalar  0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813
//   challenge nonce (salt) 000102...1f (the 32 bytes 0 to 31)
//   infos                  "orv-remote-relay-v1|h2v", "orv-remote-relay-v1|v2h"
//   frames                 nonce = 4 zero bytes + counter (8 bytes, big-endian), no AAD;
//                          plaintext = channel byte, flags byte, payload
const V = {
  viewerD: 'c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721',
  viewerX: '60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6',
  viewerY: '7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299',
  viewerPub: 'BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=',
  hostPub: 'BOJm3f3BJmjbMNTKPo93SUMsQWBE8tK4wQvz1AEq7/qKv6hkBKLp/+Z9R8WH73qXp/RWuGO00Cz8aSiXOrWxyzk=',
  shared: '90223373f75e989ab8965d8cc88f01ceb4c622875861771da7bf1a0faccae374',
  h2v: '9e6fc802012d51bfc1dd14bbeb1fb36b367a4c202ec51dc32425c1e369efdfd4',
  v2h: 'e2234aabe37ca34091b13e992149af6fbacbc382ae633cc883f1fa96088c5378',
  // device frames under h2v: counter 0, channel 1, flags 0, {"t":"auth_ok","video":"jpeg"};
  // counter 1, channel 4, flags 1, de ad be ef
  hostF0: '000000000000000000000000dc499901c9a2e93e8bc1cf835520be228f76964813ce6d6d3c99895a0b2108e65ca789e851be56f221047f54d3d26a53',
  hostF1: '000000000000000000000001349622d60b3c150d919ee467b174c20ec8eed2822c44',
  // viewer frames under v2h: counter 0, channel 3, flags 0, {"t":"mm","x":1,"y":2};
  // counter 1, channel 1, flags 0, {"t":"bye"}
  viewerF0: '00000000000000000000000020a355cd5d93decc9700c22a04f6bb98f074656f88f0e88bba0ca736b66b27703bc7d9de937e8436',
  viewerF1: '000000000000000000000001b0082d7d27e31af9fd002b8cb8dc1896ec6d9fa7bb5c99d4344b9914ba',
  // HMAC-SHA-256 keyed with PBKDF2-HMAC-SHA-256("123456", 16 bytes of 7, 1000, 32) over
  // nonce + viewerPub text + hostPub text
  macA: '94OwrhUbJKzdL+xlOQBhK/IZg/3rmduM6X5Gof/FYwk=',
};
const NONCE = new Uint8Array(32).map((_, i) => i);

function viewerPrivateKey() {
  return crypto.subtle.importKey('jwk', {
    kty: 'EC', crv: 'P-256', d: b64url(V.viewerD), x: b64url(V.viewerX), y: b64url(V.viewerY), ext: true,
  }, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
}

async function fixedCipher() {
  return RelayCipher.fromKeys({ h2v: unhex(V.h2v), v2h: unhex(V.v2h) });
}

test('key derivation matches the fixed vectors', async () => {
  const priv = await viewerPrivateKey();
  assert.equal(hex(await sharedSecret(priv, V.hostPub)), V.shared);
  const keys = await deriveRelayKeys(priv, V.hostPub, NONCE);
  assert.equal(hex(keys.h2v), V.h2v);
  assert.equal(hex(keys.v2h), V.v2h);
  // The two directions differ only by their info text.
  assert.equal(hex(await hkdf32(unhex(V.shared), NONCE, INFO_H2V)), V.h2v);
  assert.equal(hex(await hkdf32(unhex(V.shared), NONCE, INFO_V2H)), V.v2h);
  // Another nonce gives other keys.
  const other = await deriveRelayKeys(priv, V.hostPub, new Uint8Array(32));
  assert.notEqual(hex(other.h2v), V.h2v);
});

test('sealing: the viewer numbers its frames from 0 and matches the fixed vectors', async () => {
  const c = await fixedCipher();
  const f0 = await c.seal(CH_INPUT, 0, '{"t":"mm","x":1,"y":2}');
  const f1 = await c.seal(CH_CONTROL, 0, new TextEncoder().encode('{"t":"bye"}'));
  assert.equal(hex(f0), V.viewerF0);
  assert.equal(hex(f1), V.viewerF1);
  assert.equal(frameCounter(f0), 0n);
  assert.equal(frameCounter(f1), 1n);
  const f2 = await c.seal(CH_FILE, 1, new Uint8Array([1, 2, 3]));
  assert.equal(hex(f2.subarray(0, 12)), '000000000000000000000002');
  assert.equal(f2.length, 12 + 2 + 3 + 16);
});

test('nonce layout: four zero bytes, then the counter as 64-bit big-endian', () => {
  const cases = [
    [0n, '000000000000000000000000'],
    [1n, '000000000000000000000001'],
    [256n, '000000000000000000000100'],
    [(1n << 40n) + 5n, '000000000000010000000005'],
    [(1n << 64n) - 1n, '00000000ffffffffffffffff'],
  ];
  for (const [ctr, want] of cases) {
    const n = nonceFor(ctr);
    assert.equal(hex(n), want, String(ctr));
    assert.equal(frameCounter(n), ctr, String(ctr));
  }
});

test('device frames open, in order only; replayed, reordered, short and forged frames are refused', async () => {
  const c = await fixedCipher();
  const f0 = unhex(V.hostF0);
  const f1 = unhex(V.hostF1);

  const m0 = await c.open(f0);
  assert.deepEqual([m0.channel, m0.flags, new TextDecoder().decode(m0.payload)], [1, 0, '{"t":"auth_ok","video":"jpeg"}']);
  assert.equal(await c.open(f0), null, 'replayed');
  const m1 = await c.open(f1);
  assert.deepEqual([m1.channel, m1.flags, hex(m1.payload)], [4, 1, 'deadbeef']);
  assert.equal(await c.open(f0), null, 'older than the last one');
  assert.equal(await c.open(f1), null, 'replayed again');
  assert.deepEqual(c.refused, { short: 0, replay: 3, auth: 0 });

  // Reordered: frame 1 first, then frame 0 is refused.
  const r = await fixedCipher();
  assert.ok(await r.open(f1));
  assert.equal(await r.open(f0), null);

  // Short, garbage and tampered frames; none of them moves the counter on.
  const t = await fixedCipher();
  const flip = (b, i) => { const x = b.slice(); x[i] ^= 1; return x; };
  const bigCounter = f1.slice();
  bigCounter.set([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff], 4);
  const refusedCases = [
    ['empty', new Uint8Array(0), 'short'],
    ['27 bytes', new Uint8Array(27), 'short'],
    ['nonce and tag only, 28 bytes', new Uint8Array(MIN_FRAME), 'auth'],
    ['flipped ciphertext byte', flip(f0, 20), 'auth'],
    ['flipped tag byte', flip(f0, f0.length - 1), 'auth'],
    ['nonce prefix changed', flip(f0, 0), 'auth'],
    ['counter raised without the key', bigCounter, 'auth'],
    ['sealed under the other direction\'s key', unhex(V.viewerF0), 'auth'],
  ];
  for (const [name, frame, why] of refusedCases) {
    const before = { ...t.refused };
    assert.equal(await t.open(frame), null, name);
    assert.equal(t.refused[why], before[why] + 1, name);
  }
  assert.ok(await t.open(f0), 'a good frame still opens after the refused ones');
  assert.ok(await t.open(f1));
});

test('opens are handled in call order even when not awaited one by one', async () => {
  const c = await fixedCipher();
  const results = await Promise.all([c.open(unhex(V.hostF1)), c.open(unhex(V.hostF0))]);
  assert.ok(results[0]);
  assert.equal(results[1], null);
});

test('fresh key pairs agree with each other and travel as 88 characters of base64', async () => {
  const a = await newKeyPair();
  const b = await newKeyPair();
  assert.equal(a.pub.length, 88);
  assert.equal(decodePublicKey(a.pub)[0], 4);
  assert.equal(hex(await sharedSecret(a.privateKey, b.pub)), hex(await sharedSecret(b.privateKey, a.pub)));
  const ka = await deriveRelayKeys(a.privateKey, b.pub, NONCE);
  const kb = await deriveRelayKeys(b.privateKey, a.pub, NONCE);
  // Seen from the other side: a's h2v is b's h2v (same derivation); a seals
  // with v2h, which b, standing in for the device, opens.
  const viewer = await RelayCipher.fromKeys(ka);
  const device = await RelayCipher.fromKeys({ h2v: kb.v2h, v2h: kb.h2v });
  const m = await device.open(await viewer.seal(CH_CONTROL, 0, 'hello'));
  assert.equal(new TextDecoder().decode(m.payload), 'hello');
});

test('relay keys that are not uncompressed P-256 points are refused', () => {
  const raw = Buffer.from(V.hostPub, 'base64');
  const compressed = Buffer.concat([Buffer.from([2]), raw.subarray(1, 33)]).toString('base64');
  const wrongPrefix = Buffer.concat([Buffer.from([5]), raw.subarray(1)]).toString('base64');
  for (const bad of ['', 'not base64!', compressed, wrongPrefix, raw.subarray(0, 64).toString('base64'), undefined]) {
    assert.throws(() => decodePublicKey(bad), /relay key/, String(bad));
  }
  assert.equal(decodePublicKey(V.hostPub).length, 65);
});

test('the relay proof covers the nonce and both relay keys as texts', async () => {
  const challenge = {
    t: 'challenge', nonce: Buffer.from(NONCE).toString('base64'), auto_salt: Buffer.alloc(16, 7).toString('base64'),
    fixed_salt: Buffer.alloc(16).toString('base64'), iters: 1000, name: 'pc', transport: 'relay', can_ask: true,
    host_pub: V.hostPub,
  };
  const proof = await relayPasscodeProof(challenge, '123456', V.viewerPub);
  assert.deepEqual(proof, { a: V.macA });
  for (const host_pub of [undefined, '', 'AAAA', V.hostPub.slice(4)]) {
    await assert.rejects(relayPasscodeProof({ ...challenge, host_pub }, '123456', V.viewerPub),
      (e) => e instanceof AuthError && e.code === 'bad_challenge', String(host_pub));
  }
});

test('auth and ask carry the relay key and the H.264 choice only on the relay', () => {
  assert.deepEqual(authMsg({ a: 'x', vname: 'me' }), { t: 'auth', a: 'x', vname: 'me' });
  assert.deepEqual(authMsg({ a: 'x', pub: V.viewerPub, h264: true }), { t: 'auth', a: 'x', pub: V.viewerPub, h264: true });
  assert.deepEqual(authMsg({ f: 'y', pub: V.viewerPub }), { t: 'auth', f: 'y', pub: V.viewerPub, h264: false });
  assert.deepEqual(askMsg('me'), { t: 'ask', vname: 'me' });
  assert.deepEqual(askMsg('me', { pub: V.viewerPub, h264: false }), { t: 'ask', vname: 'me', pub: V.viewerPub, h264: false });
});

test('the relay address sits beside the signaling socket, values escaped', () => {
  assert.equal(relayUrl('ws://127.0.0.1:8080/ws/viewer', 's-1', 'a/b+c='), 'ws://127.0.0.1:8080/ws/relay?sid=s-1&role=viewer&token=a%2Fb%2Bc%3D');
  assert.equal(relayUrl('wss://example.test/ws/viewer', 'x y', 't'), 'wss://example.test/ws/relay?sid=x%20y&role=viewer&token=t');
});

test('the file channel on the relay behaves like a data channel for the transfers', async () => {
  // A stand-in link: open once the device is keyed, with a send backlog.
  const link = { closed: false, peerKeyed: false, open: true, bufferedAmount: 0, sent: [] };
  link.isOpen = () => link.open && !link.closed;
  link.send = (ch, flags, payload) => { link.sent.push([ch, flags, typeof payload === 'string' ? payload : [...payload]]); return true; };
  const c = new RelayChannel(link, CH_FILE);
  assert.equal(c.readyState, 'connecting');
  assert.throws(() => c.send('x'), /not open/, 'nothing before the device is keyed');
  link.send = ((orig) => (...a) => (link.peerKeyed ? orig(...a) : false))(link.send);
  assert.throws(() => c.send('x'), /not open/);
  link.peerKeyed = true;
  assert.equal(c.readyState, 'open');

  c.bufferedAmountLowThreshold = 100;
  link.bufferedAmount = 5000;
  const events = [];
  c.addEventListener('bufferedamountlow', () => events.push('low'));
  c.addEventListener('close', () => events.push('close'));
  c.send('{"t":"ls","path":""}');
  c.send(new Uint8Array([2, 0, 0, 0, 7]));
  assert.deepEqual(link.sent, [[CH_FILE, 0, '{"t":"ls","path":""}'], [CH_FILE, 1, [2, 0, 0, 0, 7]]]);
  assert.equal(c.bufferedAmount, 5000);
  await new Promise((r) => setTimeout(r, 120));
  assert.deepEqual(events, [], 'no low-water event while the backlog is above the mark');
  link.bufferedAmount = 50;
  await new Promise((r) => setTimeout(r, 120));
  assert.deepEqual(events, ['low']);
  link.closed = true;
  assert.equal(c.readyState, 'closed');
  c.close();
  assert.deepEqual(events, ['low', 'close']);
});
