import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CHUNK_PAYLOAD, HEADER_SIZE, JpegAssembler, parseChunk, seqAfter } from '../chunks.js';

// Cuts a JPEG into chunks exactly as the device sends them.
function chunksOf(jpeg, { seq, w = 640, h = 480, still = false }) {
  const count = Math.ceil(jpeg.length / CHUNK_PAYLOAD);
  const out = [];
  for (let i = 0; i < count; i++) {
    const part = jpeg.subarray(i * CHUNK_PAYLOAD, Math.min(jpeg.length, (i + 1) * CHUNK_PAYLOAD));
    const buf = new Uint8Array(HEADER_SIZE + part.length);
    const dv = new DataView(buf.buffer);
    buf[0] = 1;
    dv.setUint32(1, seq);
    dv.setUint16(5, i);
    dv.setUint16(7, count);
    dv.setUint16(9, w);
    dv.setUint16(11, h);
    buf[13] = still ? 1 : 0;
    buf.set(part, HEADER_SIZE);
    out.push(buf.buffer);
  }
  return out;
}

const jpegOf = (n, fill) => new Uint8Array(n).map((_, i) => (i * 7 + fill) & 0xff);

function feed(asm, chunks) {
  const frames = [];
  for (const c of chunks) {
    const f = asm.push(c);
    if (f) frames.push(f);
  }
  return frames;
}

test('chunk header fields are read big-endian', () => {
  const [c] = chunksOf(jpegOf(10, 1), { seq: 0x01020304, w: 1920, h: 1080, still: true });
  const p = parseChunk(c);
  assert.deepEqual({ seq: p.seq, index: p.index, count: p.count, w: p.w, h: p.h, still: p.still, n: p.data.length },
    { seq: 0x01020304, index: 0, count: 1, w: 1920, h: 1080, still: true, n: 10 });
  assert.equal(parseChunk(new Uint8Array(HEADER_SIZE)), null, 'header without payload');
  const wrongKind = new Uint8Array(c.slice(0));
  wrongKind[0] = 2;
  assert.equal(parseChunk(wrongKind), null, 'H.264 frame kind');
});

test('frames of 1, exactly 16000, 16001 and many chunks come out whole and in order', () => {
  const asm = new JpegAssembler();
  const sizes = [10, 16000, 16001, 100000];
  const jpegs = sizes.map((n, i) => jpegOf(n, i));
  const frames = feed(asm, jpegs.flatMap((j, i) => chunksOf(j, { seq: 100 + i })));
  assert.deepEqual(frames.map((f) => f.seq), [100, 101, 102, 103]);
  frames.forEach((f, i) => assert.deepEqual(f.jpeg, jpegs[i], `frame ${i}`));
  assert.equal(chunksOf(jpegs[1], { seq: 1 }).length, 1);
  assert.equal(chunksOf(jpegs[2], { seq: 1 }).length, 2);
  assert.equal(asm.pendingCount(), 0);
});

test('a lost chunk drops its frame and does not corrupt the next one', () => {
  const asm = new JpegAssembler();
  const a = chunksOf(jpegOf(40000, 1), { seq: 7 });
  const b = chunksOf(jpegOf(40000, 2), { seq: 8 });
  a.splice(1, 1); // the send of chunk 1 failed; the device moved on to the next frame
  const frames = feed(asm, [...a, ...b]);
  assert.equal(frames.length, 1);
  assert.equal(frames[0].seq, 8);
  assert.deepEqual(frames[0].jpeg, jpegOf(40000, 2));
  assert.equal(asm.pendingCount(), 0, 'the broken frame is not kept');
  assert.equal(asm.dropped, 1);
});

test('duplicate and late chunks are ignored', () => {
  const asm = new JpegAssembler();
  const a = chunksOf(jpegOf(33000, 1), { seq: 5 });
  const b = chunksOf(jpegOf(33000, 2), { seq: 6 });
  // A duplicate inside the frame must not count as a missing part.
  const frames = feed(asm, [a[0], a[0], a[1], a[2], a[1], ...b, a[2], b[0]]);
  assert.deepEqual(frames.map((f) => f.seq), [5, 6]);
  assert.deepEqual(frames[0].jpeg, jpegOf(33000, 1));
  assert.equal(asm.pendingCount(), 0, 'late chunks of finished frames start nothing');
});

test('sequence numbers wrap around', () => {
  assert.ok(seqAfter(0, 0xffffffff));
  assert.ok(!seqAfter(0xffffffff, 0));
  assert.ok(!seqAfter(3, 3));
  const asm = new JpegAssembler();
  const frames = feed(asm, [
    ...chunksOf(jpegOf(10, 1), { seq: 0xffffffff }),
    ...chunksOf(jpegOf(10, 2), { seq: 0 }),
    ...chunksOf(jpegOf(10, 3), { seq: 0xfffffffe }), // late: older than both
  ]);
  assert.deepEqual(frames.map((f) => f.seq), [0xffffffff, 0]);
});

test('stills interleaved with streamed frames are both delivered', () => {
  const asm = new JpegAssembler();
  const still = chunksOf(jpegOf(50000, 9), { seq: 20, w: 3840, h: 2160, still: true });
  const f21 = chunksOf(jpegOf(20000, 1), { seq: 21 });
  const f22 = chunksOf(jpegOf(20000, 2), { seq: 22 });
  const frames = feed(asm, [still[0], f21[0], still[1], f21[1], f22[0], still[2], f22[1], still[3]]);
  assert.deepEqual(frames.map((f) => [f.seq, f.still]), [[21, false], [22, false], [20, true]]);
  assert.deepEqual(frames[2].jpeg, jpegOf(50000, 9));
  assert.deepEqual([frames[2].w, frames[2].h], [3840, 2160]);
});

test('limits: oversize frames, bad headers and too many pending frames', () => {
  const asm = new JpegAssembler({ maxFrameBytes: 64000, maxPending: 2 });
  // 5 chunks would be 80000 bytes, above the limit.
  assert.equal(feed(asm, chunksOf(jpegOf(70000, 1), { seq: 1 })).length, 0);
  assert.equal(asm.rejected, 5);
  assert.equal(asm.pendingCount(), 0);

  // Index beyond count, zero size, payload above one chunk.
  const bad = (patch) => {
    const [c] = chunksOf(jpegOf(100, 1), { seq: 2 });
    const buf = new Uint8Array(c);
    patch(new DataView(buf.buffer), buf);
    return buf.buffer;
  };
  assert.equal(asm.push(bad((dv) => dv.setUint16(5, 1))), null);
  assert.equal(asm.push(bad((dv) => dv.setUint16(9, 0))), null);
  const big = new Uint8Array(HEADER_SIZE + CHUNK_PAYLOAD + 1);
  big.set(new Uint8Array(chunksOf(jpegOf(10, 1), { seq: 3 })[0]).subarray(0, HEADER_SIZE));
  assert.equal(asm.push(big.buffer), null);
  assert.equal(asm.pendingCount(), 0);

  // Unfinished frames: only the newest two are kept.
  for (const seq of [10, 11, 12, 13]) asm.push(chunksOf(jpegOf(20000, seq), { seq })[0]);
  assert.equal(asm.pendingCount(), 2);
  const done = feed(asm, [chunksOf(jpegOf(20000, 13), { seq: 13 })[1], chunksOf(jpegOf(20000, 10), { seq: 10 })[1]]);
  assert.deepEqual(done.map((f) => f.seq), [13]);
});

test('chunks that disagree about their frame drop it', () => {
  const asm = new JpegAssembler();
  const a = chunksOf(jpegOf(20000, 1), { seq: 4, w: 640 });
  const b = chunksOf(jpegOf(20000, 1), { seq: 4, w: 800 });
  assert.equal(feed(asm, [a[0], b[1]]).length, 0);
  // A short chunk that is not the last one.
  const c = chunksOf(jpegOf(20000, 1), { seq: 5 });
  const short = new Uint8Array(c[0]).slice(0, HEADER_SIZE + 100);
  assert.equal(feed(asm, [short.buffer, c[1]]).length, 0);
  assert.equal(asm.pendingCount(), 1, 'only the lone last chunk of frame 5 waits');
});
