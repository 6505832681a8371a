import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, pbkdf2Sync, randomBytes } from 'node:crypto';

import {
  AuthError, autoPasscodeForm, bindingBytes, deriveKey, fingerprint, hmacSha256, parseChallenge, passcodeProof,
} from '../auth.js';

const FP_A = 'ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89';
const FP_B = '10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE';
const hexFp = (fp) => fp.replaceAll(':', '').toUpperCase();

const sdp = (...lines) => ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', ...lines, ''].join('\r\n');

test('fingerprint picks the first sha-256 line, colons removed, upper case', () => {
  const cases = [
    ['lower-case hex', sdp(`a=fingerprint:sha-256 ${FP_A}`), hexFp(FP_A)],
    ['short value', sdp('a=fingerprint:sha-256 ab:cd:ef'), 'ABCDEF'],
    ['no fingerprint at all', sdp('m=application 9 UDP/DTLS/SCTP webrtc-datachannel'), ''],
    ['sha-1 only', sdp('a=fingerprint:sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01'), ''],
    ['sha-1 before sha-256', sdp('a=fingerprint:sha-1 11:22', `a=fingerprint:sha-256 ${FP_B}`), hexFp(FP_B)],
    ['first of two sha-256 lines (session and media level)',
      sdp(`a=fingerprint:sha-256 ${FP_B}`, 'm=video 9 UDP/TLS/RTP/SAVPF 96', `a=fingerprint:sha-256 ${FP_A}`), hexFp(FP_B)],
    ['not at the start of a line', sdp(`x a=fingerprint:sha-256 ${FP_A}`), ''],
    ['upper-case algorithm name is not the host form', sdp(`a=fingerprint:SHA-256 ${FP_A}`), ''],
    ['LF line ends', `v=0\na=fingerprint:sha-256 ${FP_A}\n`, hexFp(FP_A)],
    ['not a text', undefined, ''],
  ];
  for (const [name, input, want] of cases) assert.equal(fingerprint(input), want, name);
});

test('binding bytes are nonce, viewer fingerprint, host fingerprint, no separators', () => {
  const nonce = new Uint8Array(32).map((_, i) => 255 - i);
  const b = bindingBytes(nonce, hexFp(FP_A), hexFp(FP_B));
  assert.equal(b.length, 32 + 64 + 64);
  assert.deepEqual(b.subarray(0, 32), nonce);
  assert.equal(Buffer.from(b.subarray(32, 96)).toString('latin1'), hexFp(FP_A));
  assert.equal(Buffer.from(b.subarray(96)).toString('latin1'), hexFp(FP_B));
  // A viewer without a SHA-256 fingerprint contributes an empty part.
  assert.equal(bindingBytes(nonce, '', hexFp(FP_B)).length, 32 + 64);
});

test('PBKDF2 with 100000 iterations matches node:crypto', async () => {
  for (const pass of ['123456', 'correct horse バッテリー', ' 00 ']) {
    const salt = randomBytes(16);
    const got = await deriveKey(pass, salt, 100000);
    const want = pbkdf2Sync(Buffer.from(pass, 'utf8'), salt, 100000, 32, 'sha256');
    assert.equal(Buffer.from(got).toString('hex'), want.toString('hex'), pass);
  }
});

test('HMAC-SHA-256 matches node:crypto', async () => {
  const key = randomBytes(32);
  const data = randomBytes(160);
  const got = await hmacSha256(key, data);
  assert.equal(Buffer.from(got).toString('hex'), createHmac('sha256', key).update(data).digest('hex'));
});

// A challenge as the device builds it, with the proof computed independently.
function fixture({ autoPass = '123456', fixedPass = 'fixed pass', offerAuto = true, offerFixed = true } = {}) {
  const nonce = randomBytes(32);
  const autoSalt = offerAuto ? randomBytes(16) : Buffer.alloc(16);
  const fixedSalt = offerFixed ? randomBytes(16) : Buffer.alloc(16);
  const iters = 1000; // the device announces 100000; the count is taken from the challenge
  const msg = {
    t: 'challenge', nonce: nonce.toString('base64'), auto_salt: autoSalt.toString('base64'),
    fixed_salt: fixedSalt.toString('base64'), iters, name: 'pc', transport: 'webrtc', can_ask: true,
    host_fp: hexFp(FP_B),
  };
  const binding = Buffer.concat([nonce, Buffer.from(hexFp(FP_A)), Buffer.from(hexFp(FP_B))]);
  const mac = (pass, salt) => createHmac('sha256', pbkdf2Sync(Buffer.from(pass), salt, iters, 32, 'sha256'))
    .update(binding).digest('base64');
  return {
    msg,
    local: sdp(`a=fingerprint:sha-256 ${FP_A}`),
    remote: sdp(`a=fingerprint:sha-256 ${FP_B}`),
    wantA: mac(autoPass, autoSalt),
    wantF: mac(fixedPass, fixedSalt),
  };
}

test('passcode proof gives both MACs over the binding text', async () => {
  const fx = fixture({ autoPass: '123456', fixedPass: '123456' });
  const got = await passcodeProof(fx.msg, '123456', fx.local, fx.remote);
  assert.deepEqual(got, { a: fx.wantA, f: fx.wantF });

  // The same typed text serves either passcode kind.
  const fx2 = fixture({ fixedPass: 'my fixed code' });
  assert.equal((await passcodeProof(fx2.msg, 'my fixed code', fx2.local, fx2.remote)).f, fx2.wantF);
});

test('passcode proof leaves out the MAC of a passcode kind the device does not offer', async () => {
  const onlyFixed = fixture({ offerAuto: false });
  assert.deepEqual(await passcodeProof(onlyFixed.msg, 'fixed pass', onlyFixed.local, onlyFixed.remote),
    { f: onlyFixed.wantF });
  const onlyAuto = fixture({ offerFixed: false });
  assert.deepEqual(await passcodeProof(onlyAuto.msg, '123456', onlyAuto.local, onlyAuto.remote), { a: onlyAuto.wantA });
  const none = fixture({ offerAuto: false, offerFixed: false });
  await assert.rejects(passcodeProof(none.msg, '123456', none.local, none.remote), { code: 'no_passcode' });
});

test('the automatic passcode accepts full-width digits and group separators', async () => {
  assert.equal(autoPasscodeForm('１２３ ４５６'), '123456');
  assert.equal(autoPasscodeForm('123-456'), '123456');
  assert.equal(autoPasscodeForm('abc 123'), 'abc 123');
  const fx = fixture({ autoPass: '123456' });
  assert.equal((await passcodeProof(fx.msg, '１２３ ４５６', fx.local, fx.remote)).a, fx.wantA);
});

test('a host fingerprint that differs from the challenge is refused before any MAC', async () => {
  const fx = fixture();
  const other = sdp(`a=fingerprint:sha-256 ${FP_A}`);
  await assert.rejects(passcodeProof(fx.msg, '123456', fx.local, other), (e) => e instanceof AuthError && e.code === 'mitm');
  await assert.rejects(passcodeProof(fx.msg, '123456', fx.local, sdp('a=fingerprint:sha-1 11:22')),
    { code: 'no_fingerprint' });
});

test('malformed challenges are refused', () => {
  const good = fixture().msg;
  const cases = [
    ['short nonce', { nonce: Buffer.alloc(31).toString('base64') }],
    ['bad base64', { auto_salt: '***' }],
    ['missing salt', { fixed_salt: undefined }],
    ['long salt', { fixed_salt: Buffer.alloc(17).toString('base64') }],
    ['zero iterations', { iters: 0 }],
    ['fractional iterations', { iters: 1.5 }],
    ['absurd iterations', { iters: 1e9 }],
    ['iterations as text', { iters: '100000' }],
  ];
  for (const [name, patch] of cases) {
    assert.throws(() => parseChallenge({ ...good, ...patch }), { code: 'bad_challenge' }, name);
  }
  assert.equal(parseChallenge(good).iters, 1000);
});
