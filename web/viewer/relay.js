// The encrypted relay: one WebSocket through the control server that carries
// the whole session when WebRTC cannot reach the device. Until admission the
// control messages travel as plain JSON text; from then on every message is a
// sealed frame (AES-256-GCM) whose keys come from an ECDH P-256 exchange
// bound to the challenge nonce, so that the server sees nothing but ciphertext.
//
// Sealed frame: 12-byte nonce (4 zero bytes, then the sender's frame counter
// as a 64-bit big-endian number), then the ciphertext of the plaintext with
// its 16-byte tag, no additional data. Plaintext: channel byte, flags byte
// (bit 0: binary payload), payload.
//
// WebCrypto only (globalThis.crypto.subtle), so this runs in browsers and in
// Node 20 alike; no DOM access.

import { b64decode, b64encode } from './proto.js';

export const INFO_H2V = 'orv-remote-relay-v1|h2v';
export const INFO_V2H = 'orv-remote-relay-v1|v2h';
export const NONCE_SIZE = 12;
export const TAG_SIZE = 16;
export const MIN_FRAME = NONCE_SIZE + TAG_SIZE;
export const PUBLIC_KEY_SIZE = 65;

// Channel numbers.
export const CH_CONTROL = 1;
export const CH_VIDEO = 2;
export const CH_INPUT = 3;
export const CH_FILE = 4;
export const CH_AUDIO = 5;
export const FLAG_BINARY = 1;

const te = new TextEncoder();

function subtle() {
  const s = globalThis.crypto && globalThis.crypto.subtle;
  if (!s) throw new Error('WebCrypto is not available (the page must be served over https or from localhost)');
  return s;
}

// The relay address of a session, next to the signaling socket's address.
export function relayUrl(signalingUrl, sid, token) {
  const u = new URL('/ws/relay', signalingUrl);
  return `${u.href}?sid=${encodeURIComponent(sid)}&role=viewer&token=${encodeURIComponent(token)}`;
}

// A P-256 public key in the wire form: the uncompressed point (0x04, X, Y),
// standard base64 with padding. Throws on anything else.
export function decodePublicKey(text) {
  let raw;
  try {
    raw = b64decode(text);
  } catch {
    throw new Error('relay key: not base64');
  }
  if (raw.length !== PUBLIC_KEY_SIZE || raw[0] !== 4) throw new Error('relay key: not an uncompressed P-256 point');
  return raw;
}

// A fresh key pair for one relay connection: { privateKey, pub }.
export async function newKeyPair() {
  const s = subtle();
  const kp = await s.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const raw = new Uint8Array(await s.exportKey('raw', kp.publicKey));
  return { privateKey: kp.privateKey, pub: b64encode(raw) };
}

// The ECDH shared secret (32 bytes) of our private key and the peer's key text.
export async function sharedSecret(privateKey, peerPub) {
  const s = subtle();
  const peer = await s.importKey('raw', decodePublicKey(peerPub), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  return new Uint8Array(await s.deriveBits({ name: 'ECDH', public: peer }, privateKey, 256));
}

// First 32 bytes of HKDF-SHA-256 (secret, salt, info).
export async function hkdf32(secret, salt, info) {
  const s = subtle();
  const base = await s.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const bits = await s.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: te.encode(info) }, base, 256);
  return new Uint8Array(bits);
}

// Both cipher keys of a session as raw bytes: h2v (device to viewer, which the
// viewer opens with) and v2h (viewer to device, which it seals with). The salt
// is the 32 raw bytes of the challenge nonce.
export async function deriveRelayKeys(privateKey, hostPub, nonce) {
  const secret = await sharedSecret(privateKey, hostPub);
  const [h2v, v2h] = await Promise.all([hkdf32(secret, nonce, INFO_H2V), hkdf32(secret, nonce, INFO_V2H)]);
  return { h2v, v2h };
}

// The 12-byte nonce of frame number counter (a BigInt or a safe integer).
export function nonceFor(counter) {
  const n = new Uint8Array(NONCE_SIZE);
  new DataView(n.buffer).setBigUint64(4, BigInt(counter));
  return n;
}

// The sender's counter in a frame's nonce, as a BigInt.
export function frameCounter(frame) {
  return new DataView(frame.buffer, frame.byteOffset, frame.byteLength).getBigUint64(4);
}

function bytesOf(payload) {
  if (typeof payload === 'string') return te.encode(payload);
  if (payload instanceof Uint8Array) return payload;
  if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
  return new Uint8Array(payload);
}

// The two AES-256-GCM keys of one relay session with their counters. The
// viewer numbers its own frames 0, 1, 2, ...; a device frame is accepted
// only when it opens and its counter is above every counter accepted before,
// so replayed and reordered frames are refused.
export class RelayCipher {
  constructor(sealKey, openKey) {
    this.sealKey = sealKey;
    this.openKey = openKey;
    this.sendCtr = 0n;
    this.lastOpened = -1n;
    this.refused = { short: 0, replay: 0, auth: 0 };
    this.opening = Promise.resolve();
  }

  // From the raw keys of deriveRelayKeys.
  static async fromKeys({ h2v, v2h }) {
    const s = subtle();
    const imp = (k, use) => s.importKey('raw', k, { name: 'AES-GCM' }, false, [use]);
    const [sealKey, openKey] = await Promise.all([imp(v2h, 'encrypt'), imp(h2v, 'decrypt')]);
    return new RelayCipher(sealKey, openKey);
  }

  // Seals one message. The counter is taken at the call, so frames must go
  // out in the order of the calls (RelayLink keeps that order).
  seal(channel, flags, payload) {
    const nonce = nonceFor(this.sendCtr);
    this.sendCtr += 1n;
    const body = bytesOf(payload);
    const plain = new Uint8Array(2 + body.length);
    plain[0] = channel;
    plain[1] = flags;
    plain.set(body, 2);
    return subtle().encrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, this.sealKey, plain).then((ct) => {
      const frame = new Uint8Array(NONCE_SIZE + ct.byteLength);
      frame.set(nonce, 0);
      frame.set(new Uint8Array(ct), NONCE_SIZE);
      return frame;
    });
  }

  // Opens one device frame: { channel, flags, payload } or null when it is
  // refused. Calls are handled one after the other in call order.
  open(frame) {
    const p = this.opening.then(() => this.openNow(bytesOf(frame)));
    this.opening = p.catch(() => {});
    return p;
  }

  async openNow(frame) {
    if (frame.length < MIN_FRAME) {
      this.refused.short++;
      return null;
    }
    const ctr = frameCounter(frame);
    if (ctr <= this.lastOpened) {
      this.refused.replay++;
      return null;
    }
    let plain;
    try {
      const iv = frame.slice(0, NONCE_SIZE);
      plain = new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, this.openKey, frame.subarray(NONCE_SIZE)));
    } catch {
      this.refused.auth++;
      return null;
    }
    if (plain.length < 2) {
      this.refused.auth++;
      return null;
    }
    this.lastOpened = ctr;
    return { channel: plain[0], flags: plain[1], payload: plain.subarray(2) };
  }
}

// The relay WebSocket of one session. Inbound messages are handled strictly
// in arrival order: text before the device has sent its first sealed frame
// goes to onPlain (the relay's "relay_ready" notice to onReady instead);
// once a sealed frame has opened, text is dropped, so that after admission
// nothing unsealed reaches the session. Binary messages are sealed frames:
// without a cipher, or refused by it, they are dropped.
//
// Callbacks: onReady(), onPlain(text), onFrame({channel, flags, payload}),
// onKeyed() (first sealed frame opened), onClose().
export class RelayLink {
  constructor({ url, onReady, onPlain, onFrame, onKeyed, onClose } = {}) {
    this.url = url;
    this.cb = { onReady, onPlain, onFrame, onKeyed, onClose };
    this.ws = null;
    this.cipher = null;
    this.ready = false;
    this.peerKeyed = false;
    this.closed = false;
    this.pending = 0; // bytes handed to send and not yet given to the socket
    this.bytesIn = 0;
    this.earlyFrames = 0; // sealed frames before there was a cipher
    this.rx = Promise.resolve();
    this.tx = Promise.resolve();
  }

  call(name, ...args) {
    try {
      this.cb[name]?.(...args);
    } catch (e) {
      console.error('relay handler', name, e);
    }
  }

  start() {
    const ws = new WebSocket(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onmessage = (ev) => this.receive(ev.data);
    ws.onclose = () => {
      if (this.closed) return;
      this.closed = true;
      this.call('onClose');
    };
  }

  receive(data) {
    this.rx = this.rx.then(() => this.handle(data)).catch((e) => console.error('relay message', e));
    return this.rx;
  }

  async handle(data) {
    if (this.closed) return;
    if (typeof data === 'string') {
      if (this.peerKeyed) return;
      if (!this.ready && data.includes('relay_ready')) {
        this.ready = true;
        this.call('onReady');
        return;
      }
      if (this.ready) this.call('onPlain', data);
      return;
    }
    const frame = bytesOf(data);
    this.bytesIn += frame.length;
    if (!this.cipher) {
      this.earlyFrames++;
      return;
    }
    const m = await this.cipher.open(frame);
    if (!m || this.closed) return;
    if (!this.peerKeyed) {
      this.peerKeyed = true;
      this.call('onKeyed');
    }
    this.call('onFrame', m);
  }

  setCipher(cipher) {
    if (!this.peerKeyed) this.cipher = cipher;
  }

  isOpen() {
    return !this.closed && !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }

  // A plain text message (before admission); false when the socket is not open.
  sendPlain(text) {
    if (!this.isOpen()) return false;
    // Behind anything sealed that is still on its way.
    const ws = this.ws;
    this.tx = this.tx.then(() => { if (ws.readyState === WebSocket.OPEN) ws.send(text); });
    return true;
  }

  // A sealed message on a channel; false when there is no cipher or socket.
  send(channel, flags, payload) {
    if (!this.cipher || !this.isOpen()) return false;
    const size = (typeof payload === 'string' ? payload.length * 3 : payload.byteLength) + MIN_FRAME + 2;
    this.pending += size;
    const sealed = this.cipher.seal(channel, flags, payload);
    const ws = this.ws;
    this.tx = this.tx.then(() => sealed).then((frame) => {
      this.pending -= size;
      // What was sent before close() still goes (a "bye" above all).
      if (ws.readyState === WebSocket.OPEN) ws.send(frame);
    }, (e) => {
      this.pending -= size;
      console.error('relay seal', e);
    });
    return true;
  }

  get bufferedAmount() {
    return (this.ws ? this.ws.bufferedAmount : 0) + Math.max(0, this.pending);
  }

  // Closes the socket once what was already sent has gone out.
  close() {
    if (this.closed) return;
    this.closed = true;
    const ws = this.ws;
    if (!ws) return;
    ws.onmessage = null;
    ws.onclose = null;
    this.tx.finally(() => ws.close());
  }
}

// One relay channel in the shape of a data channel, for the code that sends
// on "file" (send, readyState, bufferedAmount, the low-water event).
export class RelayChannel extends EventTarget {
  constructor(link, channel) {
    super();
    this.link = link;
    this.channel = channel;
    this.bufferedAmountLowThreshold = 0;
    this.timer = null;
  }

  get readyState() {
    return this.link.isOpen() && this.link.peerKeyed ? 'open' : this.link.closed ? 'closed' : 'connecting';
  }

  get bufferedAmount() {
    return this.link.bufferedAmount;
  }

  send(data) {
    // Nothing goes before the device has keyed the relay: it could not open it.
    const ok = this.readyState === 'open' && (typeof data === 'string'
      ? this.link.send(this.channel, 0, data)
      : this.link.send(this.channel, FLAG_BINARY, data));
    if (!ok) throw new Error('relay channel is not open');
    this.watchLow();
  }

  // WebSockets have no low-water event: poll while above the mark.
  watchLow() {
    if (this.timer) return;
    this.timer = setInterval(() => {
      if (this.link.closed || this.bufferedAmount <= this.bufferedAmountLowThreshold) {
        clearInterval(this.timer);
        this.timer = null;
        this.dispatchEvent(new Event(this.link.closed ? 'close' : 'bufferedamountlow'));
      }
    }, 50);
  }

  close() {
    clearInterval(this.timer);
    this.timer = null;
    this.dispatchEvent(new Event('close'));
  }
}
