// The sound control's logic with no DOM access: the "audio" requests the
// viewer sends, the state it keeps from "auth_ok" and "audio_state", and the
// texts the panel shows. main.js draws it and plays the track.

export const SOURCES = Object.freeze(['system', 'mic']);
export const SOURCE_LABEL = Object.freeze({ system: 'システム音声', mic: 'マイク' });
export const BITRATE_MIN = 16000;
export const BITRATE_MAX = 256000;
// The choices the panel offers, in bit/s; a rate the device reports outside
// them is shown as it is.
export const BITRATE_CHOICES = Object.freeze([32000, 64000, 96000, 128000, 192000]);
export const DEFAULT_CFG = Object.freeze({ source: 'system', channels: 2, frame_ms: 20, bitrate: 96000 });
const MAX_ERROR = 300; // characters of the device's error text kept for the panel

export const NO_SOUND_REASON = 'この端末は音声を送らない設定です';
export const NO_TRACK_REASON = '音声トラックが届いていません';

const validSource = (s) => SOURCES.includes(s);
const validBitrate = (b) => Number.isInteger(b) && b >= BITRATE_MIN && b <= BITRATE_MAX;

// A configuration the device reported, read as the device reads one: any
// value outside the allowed ones becomes the default.
export function parseCfg(cfg) {
  const c = cfg && typeof cfg === 'object' && !Array.isArray(cfg) ? cfg : {};
  return {
    source: c.source === 'mic' ? 'mic' : 'system',
    channels: c.channels === 1 ? 1 : 2,
    frame_ms: c.frame_ms === 10 || c.frame_ms === 40 ? c.frame_ms : 20,
    bitrate: validBitrate(c.bitrate) ? c.bitrate : DEFAULT_CFG.bitrate,
  };
}

// An "audio" request from the fields given ({on, source, bitrate}); fields
// outside the allowed values are left out, and null comes back when nothing
// is left to send. A bit rate from a form may be text.
export function audioMsg({ on, source, bitrate } = {}) {
  const m = { t: 'audio' };
  if (typeof on === 'boolean') m.on = on;
  if (validSource(source)) m.source = source;
  const b = typeof bitrate === 'string' && /^[0-9]+$/.test(bitrate) ? Number(bitrate) : bitrate;
  if (validBitrate(b)) m.bitrate = b;
  return Object.keys(m).length > 1 ? m : null;
}

function errorText(e) {
  if (typeof e !== 'string') return '';
  const t = e.trim();
  return t.length > MAX_ERROR ? `${t.slice(0, MAX_ERROR)}…` : t;
}

// One session's sound: whether the device offers it, what it reports, what
// this viewer asked for and has not yet been answered. Used on the page's
// thread only.
export class AudioState {
  constructor() {
    this.available = false; // "auth_ok" said "opus"
    this.track = false; // an audio track arrived on the connection
    this.on = false; // as the device last reported
    this.cfg = { ...DEFAULT_CFG }; // the device's last configuration
    this.want = { source: DEFAULT_CFG.source, bitrate: DEFAULT_CFG.bitrate }; // the panel's choice
    this.error = ''; // the device's text when starting failed
    this.pending = null; // { on, source, bitrate } asked and not yet answered
  }

  // "auth_ok": the device starts the capture itself when it offers sound; its
  // first "audio_state" follows.
  onAuthOk(m) {
    this.available = m?.audio === 'opus';
    this.cfg = parseCfg(m?.audio_cfg);
    this.want = { source: this.cfg.source, bitrate: this.cfg.bitrate };
    this.on = false;
    this.error = '';
    this.pending = this.available ? { on: true, source: this.cfg.source, bitrate: this.cfg.bitrate } : null;
  }

  onTrack() {
    this.track = true;
  }

  // "audio_state". A change of source arrives as "off" and then "on"; the
  // request stays pending across the "off". Returns a message to send when
  // the device's answer calls for one: a start that finishes after this
  // viewer asked for silence is switched off again.
  onState(m) {
    if (!m || typeof m.on !== 'boolean') return null;
    this.on = m.on;
    if (m.on) {
      this.cfg = parseCfg(m.cfg);
      if (this.pending && !this.pending.on) return audioMsg({ on: false });
      this.want = { source: this.cfg.source, bitrate: this.cfg.bitrate };
      this.error = '';
      this.pending = null;
      return null;
    }
    this.error = errorText(m.error);
    if (this.error || !this.pending || !this.pending.on) this.pending = null;
    return null;
  }

  // The requests below return the message to send, or null: nothing is sent
  // to a device without sound.
  setOn(on) {
    if (!this.available) return null;
    if (!on) {
      // A device with no capture running answers an "off" with nothing; one
      // whose start is under way reports "on" first (see onState).
      this.pending = this.on || this.pending?.on ? { on: false } : null;
      return audioMsg({ on: false });
    }
    this.error = '';
    this.pending = { on: true, ...this.want };
    return audioMsg({ on: true, ...this.want });
  }

  // While the sound is off the device only records a new source or rate, and
  // answers nothing.
  setSource(source) {
    if (!this.available || !validSource(source) || source === this.want.source) return null;
    this.want.source = source;
    if (this.on) this.pending = { on: true, ...this.want };
    return audioMsg({ source });
  }

  setBitrate(bitrate) {
    const m = audioMsg({ bitrate });
    if (!this.available || !m || m.bitrate === this.want.bitrate) return null;
    this.want.bitrate = m.bitrate;
    if (this.on) this.pending = { on: true, ...this.want };
    return m;
  }

  // What the panel shows: controls greyed out, the toggle's label and state
  // (wanted: on as asked for), the state line and a note (reason).
  view() {
    if (!this.available) {
      return { disabled: true, on: false, wanted: false, toggle: '音声をオンにする', line: `音声なし（${NO_SOUND_REASON}）`, reason: NO_SOUND_REASON, error: false };
    }
    // The toggle follows what was asked for until the device answers.
    const wanted = this.pending ? this.pending.on : this.on;
    const toggle = wanted ? '音声をオフにする' : '音声をオンにする';
    let line;
    let error = false;
    if (this.pending) {
      line = !this.pending.on ? '止めています…' : this.on ? '切り替えています…' : '開始しています…';
    } else if (this.on) {
      line = cfgLine(this.cfg);
    } else if (this.error) {
      line = `開始できませんでした: ${this.error}`;
      error = true;
    } else {
      line = 'オフ';
    }
    const reason = this.track ? '' : NO_TRACK_REASON;
    return { disabled: false, on: this.on, wanted, toggle, line, reason, error };
  }
}

// "オン · システム音声 · 2 ch · 20 ms · 96 kbit/s"
export function cfgLine(cfg) {
  const c = parseCfg(cfg);
  return ['オン', SOURCE_LABEL[c.source], `${c.channels} ch`, `${c.frame_ms} ms`, kbpsLabel(c.bitrate)].join(' · ');
}

export function kbpsLabel(bitrate) {
  const k = bitrate / 1000;
  return `${Number.isInteger(k) ? k : k.toFixed(1)} kbit/s`;
}
