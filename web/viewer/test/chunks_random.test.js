// The JPEG reassembly on what a broken or hostile device could send: random,
// truncated and self-contradicting chunks, from a seeded generator so every
// run feeds the same inputs. Nothing may throw, every frame given out must be
// whole, and what is held back must stay within the assembler's limits.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CHUNK_PAYLOAD, HEADER_SIZE, JpegAssembler, parseChunk } from '../chunks.js';

// mulberry32: small, fast and the same everywhere.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  return { next, int, pick };
}

function chunk({ kind = 1, seq, index, count, w, h, still, size }) {
  const buf = new Uint8Array(HEADER_SIZE + size);
  const dv = new DataView(buf.buffer);
  buf[0] = kind;
  dv.setUint32(1, seq >>> 0);
  dv.setUint16(5, index & 0xffff);
  dv.setUint16(7, count & 0xffff);
  dv.setUint16(9, w & 0xffff);
  dv.setUint16(11, h & 0xffff);
  buf[13] = still ? 1 : 0;
  for (let i = HEADER_SIZE; i < buf.length; i += 997) buf[i] = (seq + index + i) & 0xff;
  return buf;
}

// One message as a device might send it, right or wrong in one of many ways.
function message(r, state) {
  const seq = r.next() < 0.7 ? state.seq + r.int(4) : r.int(2 ** 32);
  if (r.next() < 0.05) state.seq = (state.seq + 1) >>> 0;
  const count = r.pick([1, 1, 2, 3, 4, 0, 65535, r.int(65536)]);
  const index = r.next() < 0.9 ? r.int(Math.max(1, count)) : r.int(65536);
  const last = index === count - 1;
  const size = r.pick([
    CHUNK_PAYLOAD, CHUNK_PAYLOAD, last ? 1 + r.int(CHUNK_PAYLOAD) : CHUNK_PAYLOAD,
    0, CHUNK_PAYLOAD + 1, r.int(40),
  ]);
  const c = chunk({
    kind: r.next() < 0.95 ? 1 : r.int(256),
    seq, index, count,
    w: r.next() < 0.95 ? 640 : r.int(3),
    h: r.next() < 0.95 ? 480 : r.int(3),
    still: r.next() < 0.3,
    size,
  });
  switch (r.int(10)) {
    case 0: return c.slice(0, r.int(HEADER_SIZE + 1)).buffer; // truncated header
    case 1: { // random bytes
      const b = new Uint8Array(r.int(64));
      for (let i = 0; i < b.length; i++) b[i] = r.int(256);
      return b.buffer;
    }
    case 2: { // a view into a larger buffer, at an offset
      const outer = new Uint8Array(c.length + 7);
      outer.set(c, 3);
      return outer.subarray(3, 3 + c.length);
    }
    default: return c.buffer;
  }
}

for (const seed of [1, 7, 2024]) {
  test(`random and malformed chunks never throw or pile up (seed ${seed})`, () => {
    const r = rng(seed);
    const maxPending = 4;
    const maxFrameBytes = 4 * CHUNK_PAYLOAD;
    const asm = new JpegAssembler({ maxFrameBytes, maxPending });
    const state = { seq: 1000 };
    let frames = 0;
    for (let i = 0; i < 3000; i++) {
      const msg = message(r, state);
      let f;
      assert.doesNotThrow(() => { f = asm.push(msg); });
      if (f) {
        frames++;
        assert.ok(f.w > 0 && f.h > 0);
        assert.ok(f.jpeg.length > 0 && f.jpeg.length <= maxFrameBytes);
      }
      // Held back: at most maxPending frames per kind, each within its size.
      assert.ok(asm.pendingCount() <= 2 * maxPending);
      for (const lane of Object.values(asm.lanes)) {
        for (const p of lane.pending.values()) {
          assert.ok(p.count <= asm.maxChunks);
          assert.ok(p.bytes <= maxFrameBytes);
        }
      }
    }
    assert.ok(frames > 0, 'some well-formed frames complete among the noise');
    assert.ok(asm.rejected > 0);
  });
}

test('parseChunk takes any length of input without throwing', () => {
  const r = rng(99);
  for (let n = 0; n <= HEADER_SIZE + 2; n++) {
    for (let k = 0; k < 50; k++) {
      const b = new Uint8Array(n);
      for (let i = 0; i < n; i++) b[i] = r.int(256);
      b[0] = 1;
      const c = parseChunk(b.buffer);
      if (c) {
        assert.ok(n > HEADER_SIZE);
        assert.ok(c.index < c.count && c.w > 0 && c.h > 0);
      }
    }
  }
});
