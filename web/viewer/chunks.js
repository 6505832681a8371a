// Reassembly of JPEG frames sent in chunks on the "video" data channel.
//
// Chunk layout (big-endian): 0 kind (1 = JPEG chunk), 1..4 frame sequence,
// 5..6 chunk index, 7..8 chunk count, 9..10 frame width, 11..12 frame height,
// 13 still flag (1 still picture, 0 streamed frame), 14.. the JPEG bytes.

export const HEADER_SIZE = 14;
export const CHUNK_PAYLOAD = 16000;
export const KIND_JPEG = 1;

// Parses one chunk; null when it is not a well-formed JPEG chunk.
export function parseChunk(buf) {
  const bytes = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
  if (bytes.length <= HEADER_SIZE || bytes[0] !== KIND_JPEG) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const c = {
    seq: dv.getUint32(1),
    index: dv.getUint16(5),
    count: dv.getUint16(7),
    w: dv.getUint16(9),
    h: dv.getUint16(11),
    still: bytes[13] === 1,
    data: bytes.subarray(HEADER_SIZE),
  };
  if (c.count === 0 || c.index >= c.count || c.w === 0 || c.h === 0) return null;
  if (c.data.length > CHUNK_PAYLOAD) return null;
  return c;
}

// a is newer than b in 32-bit sequence arithmetic.
export function seqAfter(a, b) {
  const d = (a - b) >>> 0;
  return d !== 0 && d < 0x80000000;
}

// Collects chunks into frames. Streamed frames and stills are kept apart
// (a still is sent from its own thread and its chunks may interleave with
// streamed ones). Within each, a frame is given out once all its chunks are
// there; a frame that lost a chunk is dropped as soon as a newer frame of the
// same kind completes; duplicates and chunks of frames that are already
// finished or dropped are ignored; limits bound the memory a peer can tie up.
export class JpegAssembler {
  constructor({ maxFrameBytes = 32 * 1024 * 1024, maxPending = 4 } = {}) {
    this.maxChunks = Math.max(1, Math.ceil(maxFrameBytes / CHUNK_PAYLOAD));
    this.maxPending = maxPending;
    this.lanes = { frame: newLane(), still: newLane() };
    this.dropped = 0; // frames given up on
    this.rejected = 0; // chunks refused as malformed or over the limits
  }

  // Feeds one binary message; returns a finished frame
  // { seq, w, h, still, jpeg: Uint8Array } or null.
  push(buf) {
    const c = parseChunk(buf);
    if (!c || c.count > this.maxChunks) {
      this.rejected++;
      return null;
    }
    const lane = c.still ? this.lanes.still : this.lanes.frame;
    if (lane.done !== null && !seqAfter(c.seq, lane.done)) return null; // late or duplicate
    let f = lane.pending.get(c.seq);
    if (!f) {
      f = { seq: c.seq, count: c.count, w: c.w, h: c.h, parts: new Array(c.count), have: 0, bytes: 0 };
      lane.pending.set(c.seq, f);
      this.trim(lane);
    } else if (f.count !== c.count || f.w !== c.w || f.h !== c.h) {
      // Chunks that disagree about their own frame: nothing of it can be trusted.
      lane.pending.delete(c.seq);
      this.dropped++;
      this.rejected++;
      return null;
    }
    if (f.parts[c.index] !== undefined) return null; // duplicate chunk
    // Every chunk but the last carries a full payload; anything else means the
    // frame is not the one the header describes.
    if ((c.index < c.count - 1 && c.data.length !== CHUNK_PAYLOAD) || c.data.length === 0) {
      lane.pending.delete(c.seq);
      this.dropped++;
      this.rejected++;
      return null;
    }
    f.parts[c.index] = c.data.slice();
    f.have++;
    f.bytes += c.data.length;
    if (f.have < f.count) return null;

    lane.pending.delete(c.seq);
    // Older unfinished frames of this kind will not complete any more.
    for (const seq of [...lane.pending.keys()]) {
      if (seqAfter(c.seq, seq)) {
        lane.pending.delete(seq);
        this.dropped++;
      }
    }
    if (lane.done === null || seqAfter(c.seq, lane.done)) lane.done = c.seq;
    const jpeg = new Uint8Array(f.bytes);
    let off = 0;
    for (const p of f.parts) {
      jpeg.set(p, off);
      off += p.length;
    }
    return { seq: f.seq, w: f.w, h: f.h, still: c.still, jpeg };
  }

  // Keeps at most maxPending unfinished frames per kind, dropping the oldest.
  trim(lane) {
    while (lane.pending.size > this.maxPending) {
      let oldest = null;
      for (const seq of lane.pending.keys()) {
        if (oldest === null || seqAfter(oldest, seq)) oldest = seq;
      }
      lane.pending.delete(oldest);
      this.dropped++;
    }
  }

  pendingCount() {
    return this.lanes.frame.pending.size + this.lanes.still.pending.size;
  }
}

function newLane() {
  return { pending: new Map(), done: null };
}
