// Pictures and sound that arrive on the relay instead of WebRTC media
// tracks: H.264 access units on the video channel, decoded with WebCodecs'
// VideoDecoder, and Opus packets on the audio channel, decoded with
// AudioDecoder and played through an AudioContext. No DOM access; the
// decoder classes are passed in so that tests can stand them in.
//
// H.264 frame (big-endian): 0 kind (2), 1..4 frame counter, 5 key frame (1)
// or not (0), 6..7 frame interval in ms, 8..9 width, 10..11 height, 12.. the
// access unit (Annex B).
// Audio frame: 0 frame duration in ms, 1.. one Opus packet.

export const KIND_H264 = 2;
export const H264_HEADER = 12;
export const MAX_DIMENSION = 16384;
export const MAX_ACCESS_UNIT = 8 * 1024 * 1024;
// Constrained baseline, level 4.0 (1080p); the device's encoders use baseline.
export const H264_CODEC = 'avc1.42E028';
// A key frame is asked for at most this often while the decoder waits for one.
export const KEY_ASK_MS = 1000;
// Decoded frames not yet drawn beyond this many mean the page cannot keep up:
// drop until the next key frame.
const MAX_DECODE_QUEUE = 30;

// Parses one H.264 frame of the video channel; null when it is malformed.
export function parseH264Frame(buf) {
  const b = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
  if (b.length <= H264_HEADER || b[0] !== KIND_H264) return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const f = {
    counter: dv.getUint32(1),
    key: b[5] === 1,
    intervalMs: dv.getUint16(6),
    w: dv.getUint16(8),
    h: dv.getUint16(10),
    data: b.subarray(H264_HEADER),
  };
  if (b[5] > 1) return null;
  if (f.w === 0 || f.h === 0 || f.w > MAX_DIMENSION || f.h > MAX_DIMENSION) return null;
  if (f.data.length > MAX_ACCESS_UNIT) return null;
  return f;
}

let h264Support = null;

// Whether this browser decodes H.264 baseline with WebCodecs (cached).
export function relayH264Supported() {
  if (!h264Support) {
    h264Support = (async () => {
      try {
        const VD = globalThis.VideoDecoder;
        if (typeof VD !== 'function' || typeof globalThis.EncodedVideoChunk !== 'function') return false;
        const r = await VD.isConfigSupported({ codec: H264_CODEC, optimizeForLatency: true });
        return !!r?.supported;
      } catch {
        return false;
      }
    })();
  }
  return h264Support;
}

// H.264 on the relay: frames go to the decoder from the first key frame on;
// when the decoder fails, falls behind, or a new picture size arrives
// without a key frame, frames are skipped until the next key frame, which is
// asked for with onKeyWanted() (at most once per KEY_ASK_MS). Decoded
// pictures go to onFrame(VideoFrame); the receiver closes them.
export class RelayH264 {
  constructor({ onFrame, onKeyWanted, Decoder = globalThis.VideoDecoder, Chunk = globalThis.EncodedVideoChunk, now = () => Date.now() } = {}) {
    this.onFrame = onFrame || ((f) => f.close?.());
    this.onKeyWanted = onKeyWanted || (() => {});
    this.Decoder = Decoder;
    this.Chunk = Chunk;
    this.now = now;
    this.decoder = null;
    this.size = null; // { w, h } the decoder was configured for
    this.needKey = true;
    this.lastAsk = -Infinity;
    this.timestamp = 0; // µs
    this.received = 0;
    this.decoded = 0;
    this.skipped = 0;
    this.rejected = 0;
    this.bytes = 0;
    this.closed = false;
  }

  askKey() {
    const t = this.now();
    if (t - this.lastAsk < KEY_ASK_MS) return;
    this.lastAsk = t;
    this.onKeyWanted();
  }

  wantKey() {
    this.needKey = true;
    this.askKey();
  }

  push(buf) {
    if (this.closed) return;
    const f = parseH264Frame(buf);
    if (!f) {
      this.rejected++;
      return;
    }
    this.received++;
    this.bytes += f.data.length;
    const resized = this.size && (this.size.w !== f.w || this.size.h !== f.h);
    if (!f.key && (this.needKey || resized || !this.decoder)) {
      this.skipped++;
      this.wantKey();
      return;
    }
    if (f.key && (resized || !this.decoder || this.decoder.state === 'closed')) {
      if (!this.configure(f.w, f.h)) return;
    }
    if (this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.skipped++;
      this.wantKey();
      return;
    }
    const duration = Math.max(1, f.intervalMs) * 1000;
    try {
      this.decoder.decode(new this.Chunk({ type: f.key ? 'key' : 'delta', timestamp: this.timestamp, duration, data: f.data }));
    } catch (e) {
      console.warn('relay h264 decode', e);
      this.reset();
      return;
    }
    this.timestamp += duration;
    if (f.key) this.needKey = false;
  }

  configure(w, h) {
    this.shut();
    try {
      const d = new this.Decoder({
        output: (frame) => {
          if (this.closed || d !== this.decoder) {
            frame.close?.();
            return;
          }
          this.decoded++;
          this.onFrame(frame);
        },
        error: (e) => {
          if (d !== this.decoder) return;
          console.warn('relay h264 decoder', e);
          this.reset();
        },
      });
      d.configure({ codec: H264_CODEC, codedWidth: w, codedHeight: h, optimizeForLatency: true });
      this.decoder = d;
      this.size = { w, h };
      return true;
    } catch (e) {
      console.warn('relay h264 configure', e);
      this.reset();
      return false;
    }
  }

  // The decoder is dropped; the next key frame makes a new one.
  reset() {
    this.shut();
    this.wantKey();
  }

  shut() {
    const d = this.decoder;
    this.decoder = null;
    this.size = null;
    if (d && d.state !== 'closed') {
      try { d.close(); } catch { /* already closed */ }
    }
  }

  close() {
    this.closed = true;
    this.shut();
  }
}

// How far ahead of the audio clock decoded sound is scheduled, and how far
// it may drift before the schedule starts over.
const LEAD_S = 0.06;
const MAX_AHEAD_S = 0.5;

// Opus on the relay. The sound is played into a MediaStream (stream) that
// the page plays in its audio element, like a WebRTC audio track, so the
// page's sound control works the same on both transports.
export class RelayAudio {
  constructor({ Decoder = globalThis.AudioDecoder, Chunk = globalThis.EncodedAudioChunk, Context = globalThis.AudioContext, channels = 2 } = {}) {
    this.ctx = new Context({ sampleRate: 48000, latencyHint: 'interactive' });
    this.dest = this.ctx.createMediaStreamDestination();
    this.stream = this.dest.stream;
    this.Chunk = Chunk;
    this.next = 0;
    this.timestamp = 0;
    this.received = 0;
    this.played = 0;
    this.rejected = 0;
    this.lastResume = 0;
    this.closed = false;
    this.decoder = new Decoder({
      output: (data) => this.play(data),
      error: (e) => {
        console.warn('relay audio decoder', e);
        this.closed = true;
      },
    });
    this.decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: channels });
  }

  push(buf) {
    if (this.closed) return;
    const b = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
    const ms = b[0];
    if (b.length < 2 || ms === 0 || ms > 120) {
      this.rejected++;
      return;
    }
    this.received++;
    this.resume();
    try {
      this.decoder.decode(new this.Chunk({ type: 'key', timestamp: this.timestamp, duration: ms * 1000, data: b.subarray(1) }));
    } catch (e) {
      console.warn('relay audio decode', e);
    }
    this.timestamp += ms * 1000;
  }

  // The context starts suspended until the page has been clicked; try again
  // now and then (resume() succeeds once a gesture allowed it).
  resume() {
    if (this.ctx.state !== 'suspended') return;
    const t = Date.now();
    if (t - this.lastResume < 1000) return;
    this.lastResume = t;
    this.ctx.resume().catch(() => {});
  }

  play(data) {
    try {
      if (this.closed) return;
      const n = data.numberOfFrames;
      const chans = data.numberOfChannels;
      const buf = this.ctx.createBuffer(chans, n, data.sampleRate);
      for (let c = 0; c < chans; c++) {
        const plane = new Float32Array(n);
        data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
        buf.copyToChannel(plane, c);
      }
      const now = this.ctx.currentTime;
      if (this.next < now + 0.005 || this.next > now + MAX_AHEAD_S) this.next = now + LEAD_S;
      const src = this.ctx.createBufferSource();
      src.buffer = buf;
      src.connect(this.dest);
      src.start(this.next);
      this.next += buf.duration;
      this.played++;
    } finally {
      data.close?.();
    }
  }

  close() {
    if (this.closed && this.ctx.state === 'closed') return;
    this.closed = true;
    try { if (this.decoder.state !== 'closed') this.decoder.close(); } catch { /* gone */ }
    this.ctx.close().catch(() => {});
  }
}
