// Protocol helpers with no DOM or network access: base64, the control and
// input messages the viewer sends, and the texts shown for the host's replies.

export const VIEWER_VERSION = '0.3.16';

// ---- base64 (standard alphabet, with padding) ----

export function b64encode(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

export function b64decode(text) {
  if (typeof text !== 'string') throw new TypeError('base64: not a text');
  const s = atob(text); // throws on characters outside the alphabet
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// ---- device ids ----

// "123 456 789", "123-456-789" -> "123456789"; '' when it is not 9 digits.
export function normaliseDeviceId(text) {
  const id = String(text ?? '').normalize('NFKC').replace(/[\s-]/g, '');
  return /^[0-9]{9}$/.test(id) ? id : '';
}

export function formatDeviceId(id) {
  return /^[0-9]{9}$/.test(id) ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id;
}

// ---- control messages (viewer -> host) ----

// Accepted ranges of "quality"; the host ignores values outside them.
export const QUALITY_LIMITS = Object.freeze({
  fps: { min: 1, max: 60 },
  scale: { min: 0, max: 1 }, // above 0, at most 1
  q: { min: 1, max: 100 },
  kbps: { min: 200, max: 50000 },
});

function clampInt(v, { min, max }) {
  const n = Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return undefined;
  return Math.min(max, Math.max(min, Math.round(n)));
}

// A "quality" message from UI values: integers rounded and clamped into range,
// the scale clamped to at most 1; a missing, non-numeric or non-positive value
// is left out so the host keeps its current one. null when nothing is left.
export function qualityMsg({ fps, scale, q, kbps } = {}) {
  const msg = { t: 'quality' };
  const f = clampInt(fps, QUALITY_LIMITS.fps);
  if (f !== undefined) msg.fps = f;
  const sc = Number(scale);
  if (scale !== null && scale !== undefined && scale !== '' && Number.isFinite(sc) && sc > 0) {
    msg.scale = Math.min(1, sc);
  }
  const qq = clampInt(q, QUALITY_LIMITS.q);
  if (qq !== undefined) msg.q = qq;
  const k = clampInt(kbps, QUALITY_LIMITS.kbps);
  if (k !== undefined) msg.kbps = k;
  return Object.keys(msg).length > 1 ? msg : null;
}

// "select": a monitor id, or 'all' for every monitor on one canvas.
export function selectMsg(choice) {
  if (choice === 'all') return { t: 'select', mode: 'all', id: 0 };
  const id = Number.parseInt(choice, 10);
  return { t: 'select', mode: 'single', id: Number.isFinite(id) && id >= 0 ? id : 0 };
}

// "still" of a region in frame pixels; no region (or an empty one) asks for
// the whole selected area at full resolution.
export function stillMsg(rect) {
  const r = rect || {};
  const n = (v) => (Number.isFinite(v) ? Math.trunc(v) : 0);
  return { t: 'still', x: n(r.x), y: n(r.y), w: n(r.w), h: n(r.h) };
}

export const keyframeMsg = () => ({ t: 'keyframe' });
export const byeMsg = () => ({ t: 'bye' });
export const clipGetMsg = () => ({ t: 'clip_get' });
export const clipMsg = (text) => ({ t: 'clip', text: String(text) });

// pub and h264 only on the relay: the viewer's relay key, and whether it
// decodes H.264 frames itself.
export function authMsg({ a, f, vname, vinfo, pub, h264 }) {
  const msg = { t: 'auth' };
  if (a) msg.a = a;
  if (f) msg.f = f;
  if (vname) msg.vname = vname;
  if (vinfo) msg.vinfo = vinfo;
  if (pub) {
    msg.pub = pub;
    msg.h264 = !!h264;
  }
  return msg;
}

export function askMsg(vname, { pub, h264 } = {}) {
  const msg = { t: 'ask' };
  if (vname) msg.vname = vname;
  if (pub) {
    msg.pub = pub;
    msg.h264 = !!h264;
  }
  return msg;
}

// Longest text sent as typed input in one go (the device types a few
// characters per 10 ms, so this is already about a minute of typing).
export const MAX_TEXT = 20000;

export function textEvent(s) {
  const text = String(s ?? '');
  if (text === '' || text.length > MAX_TEXT) return null;
  return { t: 'text', s: text };
}

// ---- what the viewer says about itself ----

function browserName(ua) {
  let m;
  if ((m = /Firefox\/([0-9.]+)/.exec(ua))) return `Firefox ${m[1]}`;
  if ((m = /Edg\/([0-9.]+)/.exec(ua))) return `Edge ${m[1]}`;
  if ((m = /(?:Chromium|Chrome)\/([0-9.]+)/.exec(ua))) return `${/Chromium/.test(ua) ? 'Chromium' : 'Chrome'} ${m[1]}`;
  if ((m = /Version\/([0-9.]+).*Safari/.exec(ua))) return `Safari ${m[1]}`;
  return '';
}

function osName(ua) {
  if (/Windows/.test(ua)) return 'Windows';
  if (/Android/.test(ua)) return 'Android';
  if (/iPhone|iPad|iPod/.test(ua)) return 'iOS';
  if (/Mac OS X|Macintosh/.test(ua)) return 'macOS';
  if (/CrOS/.test(ua)) return 'ChromeOS';
  if (/Linux/.test(ua)) return 'Linux';
  return '';
}

// "vinfo" of the auth message; empty fields are left out.
export function viewerInfo(nav, scr) {
  const ua = (nav && nav.userAgent) || '';
  const info = {
    app: 'ORV Remote Web',
    os: osName(ua),
    browser: browserName(ua),
    screen: scr && scr.width ? `${scr.width}x${scr.height}` : '',
    ver: VIEWER_VERSION,
  };
  for (const k of Object.keys(info)) if (!info[k]) delete info[k];
  return info;
}

export function defaultViewerName(nav) {
  const ua = (nav && nav.userAgent) || '';
  const b = browserName(ua).split(' ')[0];
  const o = osName(ua);
  return [b || 'ブラウザ', o && `(${o})`].filter(Boolean).join(' ');
}

// ---- texts for the host's replies ----

export function authFailText(msg) {
  const n = Number.isInteger(msg.remaining) ? msg.remaining : null;
  return n === null
    ? 'パスコードが違います。'
    : `パスコードが違います（あと ${n} 回失敗すると、しばらく接続できなくなります）。`;
}

export function formatDuration(sec) {
  const s = Math.max(0, Math.trunc(Number(sec) || 0));
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r ? `${m} 分 ${r} 秒` : `${m} 分`;
}

export function lockedText(msg) {
  return `パスコードの失敗が続いたため、この端末は接続を受け付けていません。${formatDuration(msg.retry_sec)}後にもう一度お試しください。`;
}

export function deniedText(msg) {
  const why = typeof msg.why === 'string' && msg.why ? msg.why : '接続は許可されませんでした';
  return msg.timeout === true ? `${why}（時間切れ）` : why;
}

// ---- the people connected ----

// Rows of the 接続中の人 list from the "peers" of a "peers" or "auth_ok"
// message, in the device's order (oldest first): the name (the viewer id
// when the name is empty), the own entry marked, and the input right, which
// counts only when the device says true. null when there is no list.
export function peerRows(list) {
  if (!Array.isArray(list)) return null;
  return list.filter((p) => p && typeof p === 'object').map((p) => {
    const id = typeof p.id === 'string' ? p.id : '';
    const name = typeof p.name === 'string' && p.name !== '' ? p.name : (id || '?');
    const self = p.self === true;
    const input = p.input === true;
    return {
      id, name, self, input,
      label: self ? `${name}（あなた）` : name,
      right: input ? '操作可' : '閲覧のみ',
      since: Number.isFinite(p.since) && p.since > 0 ? p.since : 0,
    };
  });
}

// Server-side refusals on the viewer socket, by "code".
export function serverErrorText(msg) {
  switch (msg.code) {
    case 'unknown_device': return 'この ID の端末は登録されていません。';
    case 'device_offline': return '端末がオフラインです。';
    case 'too_many_sessions': return '開いている接続が多すぎます。';
    case 'unknown_session': return '接続はすでに終了しています。';
    default: return `サーバーのエラー: ${msg.error || msg.code || '不明'}`;
  }
}

// One line from the host's "stats" plus the browser's own decoding figures;
// transport 'relay' when the session runs over the server's relay.
export function statsLine(stats, local, transport = 'webrtc') {
  const parts = [];
  if (stats) {
    parts.push(`${stats.codec === 'h264' ? 'H.264' : 'JPEG'}`);
    if (stats.enc) parts.push(String(stats.enc));
    parts.push(`送信 ${stats.fps ?? 0} fps`, `${stats.kbps ?? 0} kbps`);
    if (Number.isFinite(stats.capture_ms)) parts.push(`取得 ${stats.capture_ms} ms`);
    if (Number.isFinite(stats.encode_ms)) parts.push(`符号化 ${stats.encode_ms} ms`);
    parts.push(transport === 'relay' ? 'relay 経由' : stats.relay ? 'TURN 経由' : '直接');
  }
  if (local) {
    if (Number.isFinite(local.fps)) parts.push(`表示 ${Math.round(local.fps)} fps`);
    if (Number.isFinite(local.framesDecoded)) parts.push(`復号 ${local.framesDecoded} 枚`);
    if (Number.isFinite(local.rtt)) parts.push(`RTT ${Math.round(local.rtt * 1000)} ms`);
  }
  return parts.join(' · ');
}
