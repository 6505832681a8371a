// File transfer with the device over the "file" data channel: the requests,
// the binary chunk layout, download assembly, paced uploads read in slices,
// an incremental SHA-256 (WebCrypto has no streaming digest) and the state of
// every transfer. No DOM access; the page listens through onEvent.
//
// Events (type, detail):
//   'ls'       a folder listing reply ({ path, parent, entries } or { path, error })
//   'change'   a transfer (progress or state)
//   'download' a finished, checked download: { transfer, blob }
//   'error'    a text reply the device sent about no transfer ("err", failed mkdir ...)

// ---- binary chunks: kind (1), transfer id (4), sequence number (4), payload; big-endian ----

export const KIND_DOWNLOAD = 2;
export const KIND_UPLOAD = 3;
export const CHUNK_HEADER = 9;
// Payload of one upload message. The device takes far larger ones, but the
// peer's SCTP message limit (often 64 KiB) must not be exceeded.
export const UPLOAD_CHUNK = 64000;
// The file is read this many bytes at a time (never whole).
export const READ_SLICE = UPLOAD_CHUNK * 16;
// Uploads wait while more than this is queued on the channel, until it has
// drained to the low mark ("bufferedamountlow").
export const HIGH_WATER = 1 << 20;
export const LOW_WATER = 256 * 1024;
// Downloaded bytes are gathered into parts of this size before they become
// Blob parts (the browser may keep those outside the JavaScript heap).
export const PART_SIZE = 1 << 20;

export function encodeChunk(kind, id, seq, payload) {
  const out = new Uint8Array(CHUNK_HEADER + payload.length);
  const dv = new DataView(out.buffer);
  dv.setUint8(0, kind);
  dv.setUint32(1, id >>> 0);
  dv.setUint32(5, seq >>> 0);
  out.set(payload, CHUNK_HEADER);
  return out;
}

// { kind, id, seq, payload } of a binary message, or null when it is too
// short to hold a header. The payload is a view on the message.
export function parseChunk(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < CHUNK_HEADER) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { kind: dv.getUint8(0), id: dv.getUint32(1), seq: dv.getUint32(5), payload: bytes.subarray(CHUNK_HEADER) };
}

// ---- requests ----

export const lsMsg = (path) => ({ t: 'ls', path: path || '' });
export const getMsg = (id, path) => ({ t: 'get', id, path });
export const putMsg = (id, name, dir, size) => ({ t: 'put', id, name, dir: dir || '', size });
export const putDoneMsg = (id, sha256) => ({ t: 'put_done', id, sha256 });
export const cancelMsg = (id) => ({ t: 'cancel', id });

// ---- SHA-256 ----

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export class Sha256 {
  constructor() {
    this.h = Int32Array.of(0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19);
    this.w = new Int32Array(64);
    this.buf = new Uint8Array(64);
    this.bufLen = 0;
    this.total = 0;
    this.finished = null;
  }

  update(data) {
    if (this.finished) throw new Error('sha256: update after digest');
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    const n = bytes.length;
    let i = 0;
    this.total += n;
    if (this.bufLen > 0) {
      const take = Math.min(64 - this.bufLen, n);
      this.buf.set(bytes.subarray(0, take), this.bufLen);
      this.bufLen += take;
      i = take;
      if (this.bufLen < 64) return this;
      this.block(this.buf, 0);
      this.bufLen = 0;
    }
    for (; i + 64 <= n; i += 64) this.block(bytes, i);
    if (i < n) {
      this.buf.set(bytes.subarray(i), 0);
      this.bufLen = n - i;
    }
    return this;
  }

  block(p, o) {
    const w = this.w;
    for (let t = 0; t < 16; t++, o += 4) w[t] = (p[o] << 24) | (p[o + 1] << 16) | (p[o + 2] << 8) | p[o + 3];
    for (let t = 16; t < 64; t++) {
      const a = w[t - 15];
      const b = w[t - 2];
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
      w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
    }
    const h = this.h;
    let a = h[0]; let b = h[1]; let c = h[2]; let d = h[3];
    let e = h[4]; let f = h[5]; let g = h[6]; let k = h[7];
    for (let t = 0; t < 64; t++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[t] + w[t]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
    h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + k) | 0;
  }

  // The 32-byte digest; the hash takes no more input afterwards.
  digest() {
    if (this.finished) return this.finished.slice();
    const total = this.total;
    const pad = new Uint8Array(((this.bufLen + 9 + 63) & ~63) - this.bufLen);
    pad[0] = 0x80;
    const dv = new DataView(pad.buffer);
    dv.setUint32(pad.length - 8, Math.floor(total / 0x20000000));
    dv.setUint32(pad.length - 4, (total % 0x20000000) * 8);
    this.update(pad);
    const out = new Uint8Array(32);
    const odv = new DataView(out.buffer);
    for (let i = 0; i < 8; i++) odv.setUint32(i * 4, this.h[i] >>> 0);
    this.finished = out;
    return out.slice();
  }

  hex() {
    return Array.from(this.digest(), (b) => b.toString(16).padStart(2, '0')).join('');
  }
}

export function sha256Hex(bytes) {
  return new Sha256().update(bytes).hex();
}

// ---- downloads ----

// Collects one download's chunks in order into Blob parts and hashes them.
export class DownloadAssembler {
  constructor({ partSize = PART_SIZE } = {}) {
    this.parts = [];
    this.stage = new Uint8Array(partSize);
    this.fill = 0;
    this.size = 0;
    this.chunks = 0;
    this.hash = new Sha256();
  }

  // False (and nothing kept) when seq is not the next sequence number.
  push(seq, payload) {
    if (seq !== this.chunks) return false;
    this.chunks++;
    this.size += payload.length;
    this.hash.update(payload);
    let i = 0;
    while (i < payload.length) {
      const take = Math.min(this.stage.length - this.fill, payload.length - i);
      this.stage.set(payload.subarray(i, i + take), this.fill);
      this.fill += take;
      i += take;
      if (this.fill === this.stage.length) this.flush();
    }
    return true;
  }

  flush() {
    if (this.fill === 0) return;
    this.parts.push(new Blob([this.stage.subarray(0, this.fill)])); // copies
    this.fill = 0;
  }

  // Checks the totals the device reports in "get_done"; the problem in
  // Japanese, or '' when all match.
  check({ size, chunks, sha256 }) {
    if (Number.isFinite(size) && size !== this.size) return `大きさが一致しません（受信 ${this.size} バイト、端末 ${size} バイト）`;
    if (Number.isFinite(chunks) && chunks !== this.chunks) return `受信した断片の数が一致しません（${this.chunks} / ${chunks}）`;
    if (typeof sha256 === 'string' && sha256 !== '' && sha256.toLowerCase() !== this.hash.hex()) return '内容が一致しません（SHA-256 が異なります）';
    return '';
  }

  blob(type = 'application/octet-stream') {
    this.flush();
    const b = new Blob(this.parts, { type });
    this.parts = [];
    return b;
  }
}

// ---- transfers ----

const ERROR_TEXT = {
  'chunk out of order': 'データの順序が乱れました',
  'sha256 mismatch': '端末に届いた内容が一致しません（SHA-256 不一致）',
  'unknown upload': '端末がこのアップロードを把握していません',
  'home folder unknown': '端末のホームフォルダが分かりません',
  'bad json': '要求の形式が不正です',
};

// A device error text in Japanese, with the device's own words kept.
export function errorText(prefix, raw) {
  const text = typeof raw === 'string' ? raw : '';
  const known = ERROR_TEXT[text];
  if (known) return `${prefix}: ${known}`;
  return text ? `${prefix}: ${text}` : prefix;
}

const TERMINAL = new Set(['done', 'failed', 'cancelled']);

// One transfer as the page shows it.
class Transfer {
  constructor(kind, id, name, size, extra) {
    this.kind = kind; // 'get' | 'put'
    this.id = id;
    this.name = name;
    this.size = size; // bytes; -1 while a download's size is not known
    this.done = 0; // bytes received, or handed to the channel
    this.state = 'waiting'; // waiting | active | finishing | done | failed | cancelled
    this.error = '';
    this.path = '';
    this.sha256 = '';
    Object.assign(this, extra);
  }

  get ended() { return TERMINAL.has(this.state); }
}

export class FileTransfers {
  // channel: the open "file" RTCDataChannel (or a stand-in with send,
  // readyState, bufferedAmount, bufferedAmountLowThreshold and
  // add/removeEventListener). firstId: where transfer ids start.
  constructor({ channel, onEvent, firstId, uploadChunk = UPLOAD_CHUNK, highWater = HIGH_WATER, lowWater = LOW_WATER } = {}) {
    this.ch = channel;
    this.onEvent = onEvent || (() => {});
    this.nextId = (firstId ?? randomId()) >>> 0 || 1;
    this.uploadChunk = uploadChunk;
    this.highWater = highWater;
    this.lowWater = lowWater;
    this.transfers = new Map(); // id -> Transfer
    this.allowed = true;
    if (this.ch && 'bufferedAmountLowThreshold' in this.ch) this.ch.bufferedAmountLowThreshold = lowWater;
  }

  emit(type, detail) {
    try {
      this.onEvent(type, detail);
    } catch (e) {
      console.error('file transfer event handler', type, e);
    }
  }

  newId() {
    let id = this.nextId;
    while (id === 0 || this.transfers.has(id)) id = (id + 1) >>> 0;
    this.nextId = (id + 1) >>> 0;
    return id;
  }

  open() {
    return !!this.ch && this.ch.readyState === 'open';
  }

  sendText(obj) {
    if (!this.open()) return false;
    this.ch.send(JSON.stringify(obj));
    return true;
  }

  list(path) {
    if (!this.allowed) return false;
    return this.sendText(lsMsg(path));
  }

  // Starts a download of the device's file at path; the Transfer, or null.
  download(path, name = baseName(path)) {
    if (!this.allowed || !this.open()) return null;
    const t = new Transfer('get', this.newId(), name, -1, { path });
    this.transfers.set(t.id, t);
    this.sendText(getMsg(t.id, path));
    this.emit('change', t);
    return t;
  }

  // Starts an upload of file (a Blob with a name) into the device's folder
  // dir ('' for the user's home folder); the Transfer, or null.
  upload(file, dir) {
    if (!this.allowed || !this.open()) return null;
    const t = new Transfer('put', this.newId(), file.name || 'file', file.size, { file, dir: dir || '' });
    this.transfers.set(t.id, t);
    this.sendText(putMsg(t.id, t.name, t.dir, file.size));
    this.emit('change', t);
    return t;
  }

  // Cancels a transfer that is still under way. An upload whose last chunk
  // and "put_done" are sent is the device's to finish: it stays.
  cancel(id) {
    const t = this.transfers.get(id);
    if (!t || t.ended || t.state === 'finishing') return;
    this.end(t, 'cancelled', '');
  }

  // Ends every running transfer, saying why (the files right went, or the
  // channel closed).
  endAll(reason) {
    for (const t of this.transfers.values()) if (!t.ended) this.end(t, 'cancelled', reason);
  }

  setAllowed(on) {
    this.allowed = !!on;
    if (!this.allowed) this.endAll('ファイルの権限が取り消されたため中止しました');
  }

  // Takes a transfer out of the running ones. The device is told to stop (it
  // deletes a partial upload) unless it already finished the transfer.
  end(t, state, error, { tellDevice = true } = {}) {
    const running = !t.ended;
    t.state = state;
    t.error = error || '';
    if (running && tellDevice) this.sendText(cancelMsg(t.id));
    t.assembler = null;
    t.file = null;
    t.wake?.();
    this.emit('change', t);
  }

  // A text message from the device.
  onText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || typeof m.t !== 'string') return;
    const t = Number.isInteger(m.id) ? this.transfers.get(m.id) : undefined;
    switch (m.t) {
      case 'ls': this.emit('ls', m); return;
      case 'get_start': return this.onGetStart(t, m);
      case 'get_done': return this.onGetDone(t, m);
      case 'get_err':
        if (t && !t.ended) this.end(t, 'failed', errorText('ダウンロードできませんでした', m.error), { tellDevice: false });
        return;
      case 'put_ready':
        if (t && t.kind === 'put' && t.state === 'waiting') {
          t.path = typeof m.path === 'string' ? m.path : '';
          t.state = 'active';
          this.emit('change', t);
          this.pump(t).catch((e) => { if (!t.ended) this.end(t, 'failed', `アップロードを続けられません: ${e.message}`); });
        }
        return;
      case 'put_ok':
        if (t && t.kind === 'put' && !t.ended) {
          if (typeof m.path === 'string') t.path = m.path;
          t.state = 'done';
          this.emit('change', t);
        }
        return;
      case 'put_err':
        // After "put_done" (or a refused "put") the device keeps nothing;
        // during the upload it still holds the partial file, which the
        // cancel removes.
        if (t && t.kind === 'put' && !t.ended) {
          this.end(t, 'failed', errorText('アップロードできませんでした', m.error), { tellDevice: t.state === 'active' });
        }
        return;
      case 'err': this.emit('error', errorText('端末が要求を受け付けませんでした', m.error)); return;
      case 'mkdir': case 'rm': case 'rename':
        if (m.ok === false) this.emit('error', errorText(`${m.t} に失敗しました`, m.error));
        return;
      default:
    }
  }

  onGetStart(t, m) {
    if (!t || t.kind !== 'get' || t.state !== 'waiting') return;
    if (typeof m.name === 'string' && m.name) t.name = m.name;
    t.size = Number.isFinite(m.size) ? m.size : -1;
    t.assembler = new DownloadAssembler();
    t.state = 'active';
    this.emit('change', t);
  }

  onGetDone(t, m) {
    if (!t || t.kind !== 'get' || t.state !== 'active' || !t.assembler) return;
    const a = t.assembler;
    const problem = a.check(m);
    if (problem) {
      this.end(t, 'failed', `ダウンロードが不完全です: ${problem}`, { tellDevice: false });
      return;
    }
    t.sha256 = a.hash.hex();
    const blob = a.blob();
    t.assembler = null;
    t.state = 'done';
    this.emit('change', t);
    this.emit('download', { transfer: t, blob });
  }

  // A binary message from the device: a download chunk.
  onBinary(data) {
    const c = parseChunk(data);
    if (!c || c.kind !== KIND_DOWNLOAD) return;
    const t = this.transfers.get(c.id);
    if (!t || t.kind !== 'get' || t.state !== 'active' || !t.assembler) return;
    if (!t.assembler.push(c.seq, c.payload)) {
      this.end(t, 'failed', `ダウンロードが不完全です: 断片 ${t.assembler.chunks} の代わりに ${c.seq} が届きました`);
      return;
    }
    t.done = t.assembler.size;
    this.emit('change', t);
  }

  // Waits until the channel has room for more, the transfer ends or the
  // channel closes.
  async room(t) {
    while (!t.ended && this.open() && this.ch.bufferedAmount > this.highWater) {
      await new Promise((resolve) => {
        const done = () => {
          clearTimeout(timer);
          this.ch.removeEventListener?.('bufferedamountlow', done);
          this.ch.removeEventListener?.('close', done);
          t.wake = null;
          resolve();
        };
        // The timer guards against a missed event (several uploads share
        // the channel's one low mark).
        const timer = setTimeout(done, 200);
        this.ch.addEventListener?.('bufferedamountlow', done);
        this.ch.addEventListener?.('close', done);
        t.wake = done;
      });
    }
  }

  // Sends the file in chunks, read a slice at a time and paced on the
  // channel's buffer, then "put_done" with the digest of what was sent.
  async pump(t) {
    const file = t.file;
    const hash = new Sha256();
    let seq = 0;
    let offset = 0;
    while (offset < file.size) {
      const end = Math.min(file.size, offset + this.uploadChunk * 16);
      const slice = new Uint8Array(await file.slice(offset, end).arrayBuffer());
      if (t.ended) return;
      if (slice.length !== end - offset) throw new Error('ファイルの読み込みが途中で終わりました');
      hash.update(slice);
      for (let i = 0; i < slice.length; i += this.uploadChunk) {
        await this.room(t);
        if (t.ended) return;
        if (!this.open()) throw new Error('通信路が閉じました');
        const piece = slice.subarray(i, Math.min(slice.length, i + this.uploadChunk));
        this.ch.send(encodeChunk(KIND_UPLOAD, t.id, seq++, piece));
        t.done += piece.length;
        this.emit('change', t);
      }
      offset = end;
    }
    if (t.ended) return;
    t.sha256 = hash.hex();
    t.state = 'finishing';
    t.file = null;
    this.sendText(putDoneMsg(t.id, t.sha256));
    this.emit('change', t);
  }

  running() {
    return [...this.transfers.values()].filter((t) => !t.ended);
  }
}

function randomId() {
  const a = new Uint32Array(1);
  globalThis.crypto.getRandomValues(a);
  return a[0];
}

// The last element of a device path (either separator).
export function baseName(path) {
  const parts = String(path || '').split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path || '');
}

// A byte count for people.
export function formatBytes(n) {
  if (!Number.isFinite(n) || n < 0) return '-';
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}
