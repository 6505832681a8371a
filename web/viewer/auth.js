// Passcode proof for the "challenge" on the control channel: DTLS fingerprints
// from the SDP, the binding text, PBKDF2 key derivation and the HMAC over it.
// WebCrypto only (globalThis.crypto.subtle), so this runs in browsers and in
// Node 20 alike.

import { b64decode, b64encode } from './proto.js';
import { decodePublicKey } from './relay.js';

const FP_PREFIX = 'a=fingerprint:sha-256 ';
const FP_CHARS = /^[0-9A-Fa-f:]+/;

// The first SHA-256 fingerprint line of an SDP as the host reads it: colons
// removed, upper case; '' when there is none (SHA-1 lines do not count).
export function fingerprint(sdp) {
  if (typeof sdp !== 'string') return '';
  for (const line of sdp.split('\n')) {
    if (!line.startsWith(FP_PREFIX)) continue;
    const m = FP_CHARS.exec(line.slice(FP_PREFIX.length));
    if (m) return m[0].replaceAll(':', '').toUpperCase();
  }
  return '';
}

// nonce (32 raw bytes) + viewer fingerprint text + host fingerprint text.
export function bindingBytes(nonce, viewerFp, hostFp) {
  const enc = new TextEncoder();
  const a = enc.encode(viewerFp);
  const b = enc.encode(hostFp);
  const out = new Uint8Array(nonce.length + a.length + b.length);
  out.set(nonce, 0);
  out.set(a, nonce.length);
  out.set(b, nonce.length + a.length);
  return out;
}

function subtle() {
  const s = globalThis.crypto && globalThis.crypto.subtle;
  if (!s) throw new Error('WebCrypto is not available (the page must be served over https or from localhost)');
  return s;
}

// PBKDF2-HMAC-SHA-256 of the passcode's UTF-8 bytes, 32-byte key.
export async function deriveKey(passcode, salt, iterations) {
  const s = subtle();
  const base = await s.importKey('raw', new TextEncoder().encode(passcode), 'PBKDF2', false, ['deriveBits']);
  const bits = await s.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, base, 256);
  return new Uint8Array(bits);
}

export async function hmacSha256(key, data) {
  const s = subtle();
  const k = await s.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await s.sign('HMAC', k, data));
}

// Largest iteration count the viewer is willing to run for one challenge; the
// host announces 100000. Anything far above would only freeze the page.
export const MAX_ITERS = 5_000_000;

function isZero(bytes) {
  return bytes.every((b) => b === 0);
}

// The automatic passcode is always six digits: accept what a person is likely
// to type for it (full-width digits, spaces or hyphens between groups).
export function autoPasscodeForm(typed) {
  const n = typed.normalize('NFKC').replace(/[\s-]/g, '');
  return /^[0-9]{6}$/.test(n) ? n : typed;
}

export class AuthError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Checks a challenge message and decodes its binary fields.
export function parseChallenge(msg) {
  const bad = (what) => new AuthError('bad_challenge', `invalid challenge from the device (${what})`);
  let nonce, autoSalt, fixedSalt;
  try {
    nonce = b64decode(msg.nonce);
    autoSalt = b64decode(msg.auto_salt);
    fixedSalt = b64decode(msg.fixed_salt);
  } catch {
    throw bad('base64');
  }
  if (nonce.length !== 32) throw bad('nonce length');
  if (autoSalt.length !== 16 || fixedSalt.length !== 16) throw bad('salt length');
  const iters = msg.iters;
  if (!Number.isInteger(iters) || iters < 1 || iters > MAX_ITERS) throw bad('iteration count');
  return {
    nonce, autoSalt, fixedSalt, iters,
    hostFp: typeof msg.host_fp === 'string' ? msg.host_fp : '',
    canAsk: msg.can_ask === true,
    name: typeof msg.name === 'string' ? msg.name : '',
    transport: typeof msg.transport === 'string' ? msg.transport : '',
  };
}

// Computes the "a" and "f" MACs of an "auth" reply from one typed passcode.
// localSdp is the viewer's own description, remoteSdp the host's answer.
// Throws AuthError: 'bad_challenge', 'no_fingerprint', 'mitm', 'no_passcode'.
export async function passcodeProof(msg, passcode, localSdp, remoteSdp) {
  const ch = parseChallenge(msg);
  const viewerFp = fingerprint(localSdp);
  const hostFp = fingerprint(remoteSdp);
  if (hostFp === '') {
    throw new AuthError('no_fingerprint', "the device's connection offers no SHA-256 fingerprint; the passcode is not sent");
  }
  if (ch.hostFp.toUpperCase() !== hostFp) {
    throw new AuthError('mitm', 'the fingerprint in the challenge does not match the connection: someone may be in the middle; the passcode is not sent');
  }
  return macs(ch, passcode, bindingBytes(ch.nonce, viewerFp, hostFp));
}

// The "a" and "f" MACs over a binding, for the passcode kinds the device offers.
async function macs(ch, passcode, binding) {
  const offersAuto = !isZero(ch.autoSalt);
  const offersFixed = !isZero(ch.fixedSalt);
  if (!offersAuto && !offersFixed) {
    throw new AuthError('no_passcode', 'the device accepts no passcode at the moment');
  }
  const out = {};
  if (offersAuto) {
    const key = await deriveKey(autoPasscodeForm(passcode), ch.autoSalt, ch.iters);
    out.a = b64encode(await hmacSha256(key, binding));
  }
  if (offersFixed) {
    const key = await deriveKey(passcode, ch.fixedSalt, ch.iters);
    out.f = b64encode(await hmacSha256(key, binding));
  }
  return out;
}

// The device's relay key from a relay challenge ("host_pub"); throws
// AuthError 'bad_challenge' when it is missing or not a P-256 point.
export function challengeHostPub(msg) {
  const hostPub = typeof msg.host_pub === 'string' ? msg.host_pub : '';
  try {
    decodePublicKey(hostPub);
  } catch {
    throw new AuthError('bad_challenge', 'invalid challenge from the device (relay key)');
  }
  return hostPub;
}

// The MACs of an "auth" on the relay: the binding is the nonce, the viewer's
// relay key text and the device's relay key text exactly as in "host_pub".
export async function relayPasscodeProof(msg, passcode, viewerPub) {
  const ch = parseChallenge(msg);
  const hostPub = challengeHostPub(msg);
  return macs(ch, passcode, bindingBytes(ch.nonce, viewerPub, hostPub));
}
