import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';

import {
  DownloadAssembler, FileTransfers, KIND_DOWNLOAD, KIND_UPLOAD, Sha256, encodeChunk, parseChunk, sha256Hex,
} from '../files.js';

const nodeSha = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('binary chunks', () => {
  it('round-trips kind, id, sequence number and payload, big-endian', () => {
    const cases = [
      [KIND_UPLOAD, 0, 0, new Uint8Array(0)],
      [KIND_UPLOAD, 1, 2, Uint8Array.of(9, 8, 7)],
      [KIND_DOWNLOAD, 0xffffffff, 0xfffffffe, randomBytes(16000)],
      [KIND_DOWNLOAD, 0x80000001, 0x01020304, randomBytes(1)],
    ];
    for (const [kind, id, seq, payload] of cases) {
      const bytes = encodeChunk(kind, id, seq, payload);
      assert.equal(bytes.length, 9 + payload.length);
      assert.equal(bytes[0], kind);
      assert.equal(Buffer.from(bytes.subarray(1, 5)).readUInt32BE(0), id);
      assert.equal(Buffer.from(bytes.subarray(5, 9)).readUInt32BE(0), seq);
      // As the channel delivers it (an ArrayBuffer), and as a view inside a
      // larger buffer.
      const framed = new Uint8Array(bytes.length + 7);
      framed.set(bytes, 3);
      for (const data of [bytes.slice().buffer, framed.subarray(3, 3 + bytes.length)]) {
        const c = parseChunk(data);
        assert.deepEqual({ kind: c.kind, id: c.id, seq: c.seq }, { kind, id, seq });
        assert.deepEqual(Buffer.from(c.payload), Buffer.from(payload));
      }
    }
  });

  it('refuses a message too short for the header', () => {
    assert.equal(parseChunk(new Uint8Array(8)), null);
    assert.equal(parseChunk(new ArrayBuffer(0)), null);
  });
});

describe('SHA-256', () => {
  it('gives the published digests', () => {
    const vectors = [
      ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
      ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
      ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq', '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
      ['a'.repeat(1000000), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
    ];
    for (const [text, want] of vectors) assert.equal(sha256Hex(new TextEncoder().encode(text)), want, `${text.slice(0, 20)}`);
  });

  it("matches node's crypto for random sizes fed in random pieces", () => {
    // Sizes around the 55/56/64-byte padding edges and larger ones.
    const sizes = [1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 16000, 65537];
    for (let i = 0; i < 12; i++) sizes.push(Math.floor(Math.random() * 300000));
    for (const size of sizes) {
      const data = randomBytes(size);
      const h = new Sha256();
      for (let at = 0; at < size;) {
        const n = Math.min(size - at, Math.floor(Math.random() * 200));
        h.update(data.subarray(at, at + n));
        at += n;
      }
      assert.equal(h.hex(), nodeSha(data), `size ${size}`);
    }
  });
});

describe('download assembly', () => {
  it('keeps the chunks in order across Blob parts and checks the totals', async () => {
    const data = randomBytes(40000);
    const a = new DownloadAssembler({ partSize: 7000 }); // parts smaller than a chunk
    for (let seq = 0, at = 0; at < data.length; seq++, at += 16000) assert.ok(a.push(seq, data.subarray(at, at + 16000)));
    const good = { size: 40000, chunks: 3, sha256: nodeSha(data) };
    assert.equal(a.check(good), '');
    for (const wrong of [{ ...good, size: 39999 }, { ...good, chunks: 4 }, { ...good, sha256: nodeSha(Buffer.from('x')) }]) {
      assert.notEqual(a.check(wrong), '', JSON.stringify(wrong));
    }
    assert.deepEqual(Buffer.from(await a.blob().arrayBuffer()), data);
  });

  it('refuses a chunk out of sequence and keeps nothing of it', () => {
    const a = new DownloadAssembler();
    assert.ok(a.push(0, Uint8Array.of(1)));
    assert.equal(a.push(2, Uint8Array.of(2)), false);
    assert.equal(a.push(0, Uint8Array.of(3)), false);
    assert.equal(a.size, 1);
    assert.ok(a.push(1, Uint8Array.of(4)));
  });
});

// A data channel whose buffer only drains when the test says so.
class FakeChannel {
  constructor() {
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.texts = [];
    this.chunks = [];
    this.log = []; // every send in order: 'text:<t>' or 'chunk:<seq>'
    this.peak = 0;
    this.listeners = new Map();
  }

  send(data) {
    if (typeof data === 'string') {
      const m = JSON.parse(data);
      this.texts.push(m);
      this.log.push(`text:${m.t}`);
      return;
    }
    const c = parseChunk(data);
    this.chunks.push({ ...c, payload: Buffer.from(c.payload) });
    this.log.push(`chunk:${c.seq}`);
    this.bufferedAmount += data.length;
    this.peak = Math.max(this.peak, this.bufferedAmount);
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
  }

  removeEventListener(type, fn) { this.listeners.get(type)?.delete(fn); }

  drain() {
    const was = this.bufferedAmount;
    this.bufferedAmount = 0;
    if (was > this.bufferedAmountLowThreshold) for (const fn of [...(this.listeners.get('bufferedamountlow') || [])]) fn();
  }

  sentOf(t) { return this.texts.filter((m) => m.t === t); }
}

const tick = () => new Promise((r) => setImmediate(r));

async function until(cond, what) {
  for (let i = 0; i < 5000; i++) {
    if (cond()) return;
    await tick();
  }
  throw new Error(`never: ${what}`);
}

function rig(opts = {}) {
  const ch = new FakeChannel();
  const events = [];
  const ft = new FileTransfers({
    channel: ch, firstId: 7, uploadChunk: 1000, highWater: 4000, lowWater: 1000, onEvent: (type, d) => events.push({ type, d }), ...opts,
  });
  return { ch, ft, events };
}

describe('uploads', () => {
  it('sends the file in order, paced on the buffer, then put_done with its digest', async () => {
    const { ch, ft } = rig();
    const data = randomBytes(25500);
    const t = ft.upload(new File([data], 'data.bin'), '/home/u');
    assert.deepEqual(ch.sentOf('put'), [{ t: 'put', id: 7, name: 'data.bin', dir: '/home/u', size: 25500 }]);
    await tick();
    assert.equal(ch.chunks.length, 0, 'no chunk before put_ready');
    ft.onText(JSON.stringify({ t: 'put_ready', id: 7, path: '/home/u/data.bin' }));
    while (t.state === 'active') {
      await tick();
      ch.drain();
    }
    assert.ok(ch.peak <= 4000 + 1009, `the buffer held ${ch.peak} bytes`);
    assert.deepEqual(ch.chunks.map((c) => c.seq), [...Array(26).keys()]);
    assert.ok(ch.chunks.every((c) => c.id === 7 && c.kind === KIND_UPLOAD));
    assert.deepEqual(Buffer.concat(ch.chunks.map((c) => c.payload)), data);
    assert.deepEqual(ch.sentOf('put_done'), [{ t: 'put_done', id: 7, sha256: nodeSha(data) }]);
    assert.equal(ch.log.at(-1), 'text:put_done');
    ft.onText(JSON.stringify({ t: 'put_ok', id: 7, path: '/home/u/data.bin', sha256: nodeSha(data) }));
    assert.equal(t.state, 'done');
    assert.equal(t.done, 25500);
  });

  it('waits while the buffer is full and goes on when it drains', async () => {
    const { ch, ft } = rig();
    ft.upload(new File([randomBytes(20000)], 'f'), '');
    ft.onText(JSON.stringify({ t: 'put_ready', id: 7, path: '/f' }));
    await until(() => ch.chunks.length > 0, 'a first chunk');
    for (let i = 0; i < 20; i++) await tick();
    const stalled = ch.chunks.length;
    assert.ok(stalled <= 5, `${stalled} chunks sent into a full buffer`);
    ch.drain();
    await until(() => ch.chunks.length > stalled, 'more chunks after the drain');
    ft.endAll('');
  });

  // Cancel by the user, a withdrawn files right, and the device refusing
  // mid-way all stop the chunks at once and leave the device told to drop
  // the partial file.
  for (const [name, stop, want] of [
    ['cancel', (ft, t) => ft.cancel(t.id), { state: 'cancelled', error: '' }],
    ['files right withdrawn', (ft) => ft.setAllowed(false), { state: 'cancelled', error: /権限/ }],
    ['put_err mid-way', (ft, t) => ft.onText(JSON.stringify({ t: 'put_err', id: t.id, error: 'chunk out of order' })),
      { state: 'failed', error: /順序/ }],
  ]) {
    it(`stops on ${name}`, async () => {
      const { ch, ft } = rig();
      const t = ft.upload(new File([randomBytes(30000)], 'big'), '');
      ft.onText(JSON.stringify({ t: 'put_ready', id: 7, path: '/big' }));
      await until(() => ch.bufferedAmount > 4000, 'a full buffer');
      stop(ft, t);
      const sent = ch.chunks.length;
      for (let i = 0; i < 10; i++) {
        ch.drain();
        await tick();
      }
      assert.equal(ch.chunks.length, sent, 'chunks after the stop');
      assert.deepEqual(ch.sentOf('cancel'), [{ t: 'cancel', id: 7 }]);
      assert.equal(ch.log.at(-1), 'text:cancel');
      assert.deepEqual(ch.sentOf('put_done'), []);
      assert.equal(t.state, want.state);
      if (want.error instanceof RegExp) assert.match(t.error, want.error);
      else assert.equal(t.error, want.error);
    });
  }

  it('leaves an upload whose put_done is sent to the device to finish', async () => {
    const { ch, ft } = rig();
    const data = randomBytes(1500);
    const t = ft.upload(new File([data], 'small'), '');
    ft.onText(JSON.stringify({ t: 'put_ready', id: 7, path: '/small' }));
    await until(() => t.state === 'finishing', 'put_done');
    ft.cancel(t.id);
    assert.deepEqual(ch.sentOf('cancel'), []);
    ft.onText(JSON.stringify({ t: 'put_ok', id: 7, path: '/small', sha256: nodeSha(data) }));
    assert.equal(t.state, 'done');
  });

  it('starts nothing while the files right is withdrawn', () => {
    const { ch, ft } = rig();
    ft.setAllowed(false);
    assert.equal(ft.upload(new File(['x'], 'x'), ''), null);
    assert.equal(ft.download('/x'), null);
    assert.equal(ft.list(''), false);
    assert.deepEqual(ch.texts, []);
  });

  it('reports put_err of the announcement without a cancel', () => {
    const { ch, ft } = rig();
    const t = ft.upload(new File(['x'], 'x'), '/nope');
    ft.onText(JSON.stringify({ t: 'put_err', id: 7, error: 'open /nope/x: No such file or directory' }));
    assert.equal(t.state, 'failed');
    assert.match(t.error, /No such file or directory/);
    assert.deepEqual(ch.sentOf('cancel'), []);
  });
});

describe('downloads', () => {
  const chunksOf = (id, data, size = 16000) => {
    const out = [];
    for (let seq = 0, at = 0; at < data.length; seq++, at += size) out.push(encodeChunk(KIND_DOWNLOAD, id, seq, data.subarray(at, at + size)).buffer);
    return out;
  };

  it('assembles the chunks and hands over a checked Blob', async () => {
    const { ch, ft, events } = rig();
    const data = randomBytes(40000);
    const t = ft.download('/home/u/a.bin');
    assert.deepEqual(ch.sentOf('get'), [{ t: 'get', id: 7, path: '/home/u/a.bin' }]);
    ft.onText(JSON.stringify({ t: 'get_start', id: 7, name: 'a.bin', size: 40000 }));
    for (const c of chunksOf(7, data)) ft.onBinary(c);
    ft.onBinary(encodeChunk(KIND_DOWNLOAD, 99, 0, Uint8Array.of(1)).buffer); // another transfer's
    assert.equal(t.done, 40000);
    ft.onText(JSON.stringify({ t: 'get_done', id: 7, size: 40000, chunks: 3, sha256: nodeSha(data) }));
    assert.equal(t.state, 'done');
    const got = events.find((e) => e.type === 'download');
    assert.equal(got.d.transfer, t);
    assert.deepEqual(Buffer.from(await got.d.blob.arrayBuffer()), data);
  });

  it('fails on a lost chunk or a digest that differs', () => {
    const data = randomBytes(40000);
    {
      const { ch, ft } = rig();
      const t = ft.download('/a');
      ft.onText(JSON.stringify({ t: 'get_start', id: 7, name: 'a', size: 40000 }));
      const [c0, , c2] = chunksOf(7, data);
      ft.onBinary(c0);
      ft.onBinary(c2);
      assert.equal(t.state, 'failed');
      assert.deepEqual(ch.sentOf('cancel'), [{ t: 'cancel', id: 7 }]);
    }
    {
      const { ft, events } = rig();
      const t = ft.download('/a');
      ft.onText(JSON.stringify({ t: 'get_start', id: 7, name: 'a', size: 40000 }));
      for (const c of chunksOf(7, data)) ft.onBinary(c);
      ft.onText(JSON.stringify({ t: 'get_done', id: 7, size: 40000, chunks: 3, sha256: nodeSha(Buffer.from('other')) }));
      assert.equal(t.state, 'failed');
      assert.match(t.error, /SHA-256/);
      assert.equal(events.some((e) => e.type === 'download'), false);
    }
  });

  it('ignores what still arrives after a cancel', () => {
    const { ch, ft, events } = rig();
    const data = randomBytes(32000);
    const t = ft.download('/a');
    ft.onText(JSON.stringify({ t: 'get_start', id: 7, name: 'a', size: 32000 }));
    const [c0, c1] = chunksOf(7, data);
    ft.onBinary(c0);
    ft.cancel(t.id);
    ft.onBinary(c1);
    ft.onText(JSON.stringify({ t: 'get_done', id: 7, size: 32000, chunks: 2, sha256: nodeSha(data) }));
    assert.equal(t.state, 'cancelled');
    assert.equal(t.done, 16000);
    assert.deepEqual(ch.sentOf('cancel'), [{ t: 'cancel', id: 7 }]);
    assert.equal(events.some((e) => e.type === 'download'), false);
  });

  it('shows get_err in Japanese with the device words kept', () => {
    const { ch, ft } = rig();
    const t = ft.download('/missing');
    ft.onText(JSON.stringify({ t: 'get_err', id: 7, error: 'open /missing: No such file or directory' }));
    assert.equal(t.state, 'failed');
    assert.match(t.error, /^ダウンロードできませんでした: open \/missing: No such file or directory$/);
    assert.deepEqual(ch.sentOf('cancel'), []);
  });

  it('gives each transfer its own id, wrapping past 2^32 - 1 without 0', () => {
    const { ft } = rig({ firstId: 0xfffffffe });
    const ids = [ft.download('/a').id, ft.download('/b').id, ft.download('/c').id];
    assert.deepEqual(ids, [0xfffffffe, 0xffffffff, 1]);
  });
});
