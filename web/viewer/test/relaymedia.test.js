import { test } from 'node:test';
import assert from 'node:assert/strict';

import { H264_HEADER, MAX_ACCESS_UNIT, RelayH264, parseH264Frame } from '../relaymedia.js';

// An H.264 frame of the video channel as the device builds it.
function h264Frame({ kind = 2, counter = 1, key = 1, interval = 66, w = 1280, h = 720, au = [0, 0, 0, 1, 0x65, 0x88] } = {}) {
  const data = au instanceof Uint8Array ? au : new Uint8Array(au);
  const b = new Uint8Array(H264_HEADER + data.length);
  const dv = new DataView(b.buffer);
  b[0] = kind;
  dv.setUint32(1, counter);
  b[5] = key;
  dv.setUint16(6, interval);
  dv.setUint16(8, w);
  dv.setUint16(10, h);
  b.set(data, H264_HEADER);
  return b;
}

test('H.264 frame header parsing', () => {
  const good = h264Frame({ counter: 0x01020304, key: 1, interval: 66, w: 1280, h: 720 });
  const cases = [
    ['a key frame', good, { counter: 0x01020304, key: true, intervalMs: 66, w: 1280, h: 720, au: 6 }],
    ['a delta frame', h264Frame({ key: 0 }), { key: false }],
    ['a 1281 x 721 picture is sent as 1280 x 720', h264Frame({ w: 1280, h: 720 }), { w: 1280, h: 720 }],
    ['largest sizes', h264Frame({ w: 16384, h: 16384, interval: 65535, counter: 0xffffffff }), { w: 16384, h: 16384, intervalMs: 65535, counter: 0xffffffff }],
    ['one byte of access unit', h264Frame({ au: [9] }), { au: 1 }],
    ['an ArrayBuffer', good.buffer, { w: 1280 }],
    ['header only, no access unit', good.subarray(0, H264_HEADER), null],
    ['truncated header', good.subarray(0, 11), null],
    ['one byte', good.subarray(0, 1), null],
    ['empty', new Uint8Array(0), null],
    ['a JPEG chunk', h264Frame({ kind: 1 }), null],
    ['unknown kind', h264Frame({ kind: 3 }), null],
    ['key flag neither 0 nor 1', h264Frame({ key: 2 }), null],
    ['zero width', h264Frame({ w: 0 }), null],
    ['zero height', h264Frame({ h: 0 }), null],
    ['oversized width', h264Frame({ w: 16385 }), null],
    ['oversized height', h264Frame({ h: 65535 }), null],
    ['oversized access unit', h264Frame({ au: new Uint8Array(MAX_ACCESS_UNIT + 1) }), null],
  ];
  for (const [name, input, want] of cases) {
    const f = parseH264Frame(input);
    if (want === null) {
      assert.equal(f, null, name);
      continue;
    }
    assert.ok(f, name);
    for (const [k, v] of Object.entries(want)) {
      if (k === 'au') assert.equal(f.data.length, v, name);
      else assert.equal(f[k], v, `${name}: ${k}`);
    }
  }
  // The access unit is passed on as it is.
  assert.deepEqual([...parseH264Frame(good).data], [0, 0, 0, 1, 0x65, 0x88]);
});

// A stand-in WebCodecs decoder that records what it is given.
class FakeDecoder {
  static all = [];
  constructor({ output, error }) {
    this.output = output;
    this.error = error;
    this.state = 'unconfigured';
    this.decodeQueueSize = 0;
    this.chunks = [];
    FakeDecoder.all.push(this);
  }
  configure(cfg) { this.cfg = cfg; this.state = 'configured'; }
  decode(chunk) {
    this.chunks.push(chunk);
    this.output({ close() {}, displayWidth: this.cfg.codedWidth, displayHeight: this.cfg.codedHeight });
  }
  close() { this.state = 'closed'; }
}
class FakeChunk {
  constructor(init) { Object.assign(this, init); }
}

test('the decoder starts at a key frame, asks for one when it needs it, and not too often', () => {
  FakeDecoder.all = [];
  let clock = 0;
  const asks = [];
  const frames = [];
  const v = new RelayH264({ Decoder: FakeDecoder, Chunk: FakeChunk, now: () => clock, onKeyWanted: () => asks.push(clock), onFrame: (f) => frames.push(f) });

  v.push(h264Frame({ key: 0 }));
  assert.equal(asks.length, 1, 'a delta frame first: ask for a key frame');
  v.push(h264Frame({ key: 0 }));
  assert.equal(asks.length, 1, 'not again within a second');
  clock = 1000;
  v.push(h264Frame({ key: 0 }));
  assert.equal(asks.length, 2, 'again after a second');
  assert.equal(FakeDecoder.all.length, 0, 'nothing decoded yet');

  v.push(h264Frame({ key: 1, w: 1280, h: 720 }));
  v.push(h264Frame({ key: 0 }));
  const d = FakeDecoder.all[0];
  assert.equal(d.cfg.codedWidth, 1280);
  assert.match(d.cfg.codec, /^avc1\.42/);
  assert.deepEqual(d.chunks.map((c) => c.type), ['key', 'delta']);
  assert.deepEqual(d.chunks.map((c) => c.timestamp), [0, 66000]);
  assert.equal(frames.length, 2);
  assert.equal(v.skipped, 3);

  // A new size without a key frame: skipped, key frame asked for; the key
  // frame of the new size gets a new decoder.
  clock = 5000;
  v.push(h264Frame({ key: 0, w: 1920, h: 1080 }));
  assert.equal(asks.length, 3);
  v.push(h264Frame({ key: 1, w: 1920, h: 1080 }));
  assert.equal(FakeDecoder.all.length, 2);
  assert.equal(d.state, 'closed');
  assert.equal(FakeDecoder.all[1].cfg.codedHeight, 1080);

  // A decoder error: wait for the next key frame, asked for at once.
  clock = 9000;
  FakeDecoder.all[1].error(new Error('bad stream'));
  assert.equal(asks.length, 4);
  v.push(h264Frame({ key: 0, w: 1920, h: 1080 }));
  assert.equal(FakeDecoder.all.length, 2, 'no decoder until a key frame');
  v.push(h264Frame({ key: 1, w: 1920, h: 1080 }));
  assert.equal(FakeDecoder.all.length, 3);

  // A decoder that falls behind drops frames until the next key frame.
  clock = 20000;
  FakeDecoder.all[2].decodeQueueSize = 100;
  v.push(h264Frame({ key: 0, w: 1920, h: 1080 }));
  assert.equal(asks.length, 5);
  assert.equal(FakeDecoder.all[2].chunks.length, 1);

  const before = v.rejected;
  v.push(new Uint8Array(5));
  assert.equal(v.rejected, before + 1, 'malformed frames are counted, not decoded');
  v.close();
  assert.equal(FakeDecoder.all[2].state, 'closed');
});
