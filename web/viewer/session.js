// One viewer connection: the signaling socket of the control server, the
// peer connection with its four data channels, the passcode proof and the
// control messages. No DOM access; the page listens through onEvent.
//
// Events (type, detail):
//   'phase'   text: signaling | connecting | authenticating | choosing | asking | authed
//   'challenge' { canAsk, name } the device's challenge arrived (the 'choosing'
//             phase follows when there is no passcode yet)
//   'asking'  { at } the question went to the person at the PC at `at` (ms)
//   'denied'  { text, why, timeout } the question was refused or timed out;
//             the connection stays open for a passcode or another question
//   'authed'  the "auth_ok" message
//   'ctrl'    any other control message of an admitted session ("perm" and
//             "peers" also before admission)
//   'frame'   { seq, w, h, still, jpeg } reassembled from the video channel
//   'track'   { kind, stream } media from the device
//   'file'    a message of the "file" channel (text, or an ArrayBuffer)
//   'file_open' / 'file_closed' the "file" channel opened / closed
//   'connection' RTCPeerConnection state text
//   'closed'  { reason, error } once, when the session is over

import { Admission } from './admission.js';
import { AuthError, passcodeProof } from './auth.js';
import { JpegAssembler } from './chunks.js';
import {
  askMsg, authFailText, authMsg, byeMsg, lockedText, normaliseDeviceId, serverErrorText,
} from './proto.js';

const ANSWER_TIMEOUT_MS = 20000;
const OPEN_TIMEOUT_MS = 30000;
const PING_MS = 25000;
// Pointer moves are dropped while this much input waits to be sent.
const INPUT_BACKLOG = 256 * 1024;

// True when this browser can receive H.264 over WebRTC.
export function canReceiveH264() {
  try {
    const caps = globalThis.RTCRtpReceiver?.getCapabilities?.('video');
    return !!caps && caps.codecs.some((c) => c.mimeType.toLowerCase() === 'video/h264');
  } catch {
    return false;
  }
}

// ICE servers from the signaling server, kept only in the standard shape.
export function iceServersFrom(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const s of list) {
    if (!s || typeof s !== 'object') continue;
    const urls = typeof s.urls === 'string' ? [s.urls] : Array.isArray(s.urls) ? s.urls.filter((u) => typeof u === 'string') : [];
    if (urls.length === 0) continue;
    const e = { urls };
    if (typeof s.username === 'string') e.username = s.username;
    if (typeof s.credential === 'string') e.credential = s.credential;
    out.push(e);
  }
  return out;
}

export class ViewerSession {
  // passcode: sent as soon as the challenge comes; without it the session
  // waits for authenticate() or ask(), or asks at once when askNow is set
  // and the device takes requests.
  constructor({ wsUrl, device, passcode, vname, vinfo, h264 = true, askNow = false, iceServers = [], onEvent }) {
    this.wsUrl = wsUrl;
    this.device = normaliseDeviceId(device);
    this.passcode = passcode || '';
    this.askNow = !!askNow;
    this.admission = new Admission();
    this.inputAllowed = true; // the device's input right for this viewer
    this.vname = vname || '';
    this.vinfo = vinfo;
    this.askedH264 = !!h264;
    this.h264Capable = canReceiveH264();
    this.wantH264 = this.askedH264 && this.h264Capable;
    this.iceServers = iceServers;
    this.onEvent = onEvent || (() => {});
    this.ws = null;
    this.pc = null;
    this.ch = {};
    this.sid = '';
    this.localIce = []; // gathered before the session id is known
    this.remoteIce = []; // received before the answer is set
    this.remoteSet = false;
    this.authed = false;
    this.challenged = false;
    this.closed = false;
    this.video = null;
    this.assembler = new JpegAssembler();
    this.timers = new Set();
  }

  emit(type, detail) {
    try {
      this.onEvent(type, detail);
    } catch (e) {
      console.error('viewer event handler', type, e);
    }
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  start() {
    if (!this.device) {
      this.finish('端末 ID は 9 桁の数字です。', true);
      return;
    }
    this.emit('phase', 'signaling');
    let ws;
    try {
      ws = new WebSocket(this.wsUrl);
    } catch (e) {
      this.finish(`サーバーに接続できません: ${e.message}`, true);
      return;
    }
    this.ws = ws;
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object') this.onSignal(msg).catch((e) => this.finish(`接続の準備に失敗しました: ${e.message}`, true));
    };
    ws.onclose = () => {
      if (!this.closed) this.finish(this.authed ? 'サーバーとの接続が切れたため、接続が終了しました。' : 'サーバーに接続できません。', true);
    };
    this.pingTimer = setInterval(() => this.signal({ type: 'ping' }), PING_MS);
  }

  signal(obj) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(obj));
  }

  async onSignal(msg) {
    if (this.closed) return;
    switch (msg.type) {
      case 'welcome':
        if (!this.pc) await this.offer(iceServersFrom(msg.ice_servers ?? msg.iceServers).concat(this.iceServers));
        return;
      case 'session':
        if (this.sid || msg.device !== this.device) return;
        this.sid = msg.sid;
        this.deviceName = msg.name || '';
        for (const c of this.localIce.splice(0)) this.signal({ type: 'ice', sid: this.sid, payload: c });
        return;
      case 'pong':
        return;
      default:
        break;
    }
    if (msg.sid !== undefined && this.sid && msg.sid !== this.sid) return; // another session's
    switch (msg.type) {
      case 'answer': {
        if (this.remoteSet || !msg.payload || typeof msg.payload.sdp !== 'string') return;
        await this.pc.setRemoteDescription({ type: 'answer', sdp: msg.payload.sdp });
        this.remoteSet = true;
        clearTimeout(this.answerTimer);
        this.emit('phase', 'connecting');
        for (const c of this.remoteIce.splice(0)) this.addIce(c);
        return;
      }
      case 'ice':
        if (!msg.payload || typeof msg.payload.candidate !== 'string' || msg.payload.candidate === '') return;
        if (this.remoteSet) this.addIce(msg.payload);
        else if (this.remoteIce.length < 200) this.remoteIce.push(msg.payload);
        return;
      case 'error':
        if (msg.code) this.finish(serverErrorText(msg), true);
        else this.finish(`端末が接続を断りました: ${msg.payload?.error || msg.error || '理由不明'}`, true);
        return;
      case 'bye':
        this.finish(this.authed ? '端末が接続を終了しました。' : '端末が接続を終了しました（接続できませんでした）。', !this.authed);
        return;
      default:
        return;
    }
  }

  addIce(c) {
    this.pc.addIceCandidate(c).catch((e) => console.warn('ice candidate refused', e));
  }

  async offer(iceServers) {
    const pc = new RTCPeerConnection({ iceServers });
    this.pc = pc;
    for (const label of ['ctrl', 'input', 'file', 'video']) {
      const dc = pc.createDataChannel(label, { ordered: true });
      dc.binaryType = 'arraybuffer';
      this.ch[label] = dc;
    }
    this.ch.ctrl.onopen = () => {
      clearTimeout(this.openTimer);
      this.emit('phase', 'authenticating');
    };
    this.ch.ctrl.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && typeof msg.t === 'string') this.onCtrl(msg);
    };
    this.ch.ctrl.onclose = () => {
      if (!this.closed) this.finish(this.authed ? '接続が切れました。' : '端末との接続が切れました。', !this.authed);
    };
    this.ch.video.onmessage = (ev) => {
      if (!this.authed || typeof ev.data === 'string') return;
      const f = this.assembler.push(ev.data);
      if (f) this.emit('frame', f);
    };
    this.ch.file.onmessage = (ev) => {
      if (this.authed) this.emit('file', ev.data);
    };
    this.ch.file.onopen = () => this.emit('file_open');
    this.ch.file.onclose = () => this.emit('file_closed');
    if (this.wantH264) pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.ontrack = (ev) => {
      const stream = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      this.emit('track', { kind: ev.track.kind, stream, track: ev.track });
    };
    pc.onicecandidate = (ev) => {
      if (!ev.candidate || !ev.candidate.candidate) return; // end of candidates
      const c = ev.candidate.toJSON();
      if (this.sid) this.signal({ type: 'ice', sid: this.sid, payload: c });
      else this.localIce.push(c);
    };
    const onState = (st) => {
      this.emit('connection', st);
      if (st === 'failed' && !this.closed) {
        this.finish(this.authed ? '接続が切れました（通信経路が失われました）。' : '端末に接続できませんでした（通信経路が見つかりません）。', true);
      }
    };
    if ('connectionState' in pc) {
      pc.onconnectionstatechange = () => onState(pc.connectionState);
    } else {
      // Older browsers only report the ICE side.
      pc.oniceconnectionstatechange = () => {
        const st = pc.iceConnectionState;
        onState(st === 'completed' ? 'connected' : st === 'checking' ? 'connecting' : st);
      };
    }
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    this.signal({ type: 'connect', to: this.device, payload: { sdp: pc.localDescription.sdp } });
    this.answerTimer = this.later(ANSWER_TIMEOUT_MS, () => {
      if (!this.remoteSet) this.finish('端末から応答がありません。', true);
    });
    this.openTimer = this.later(OPEN_TIMEOUT_MS, () => {
      if (this.ch.ctrl.readyState !== 'open') this.finish('端末に接続できませんでした（通信経路が見つかりません）。', true);
    });
  }

  async onCtrl(msg) {
    if (this.closed) return;
    if (!this.authed) {
      switch (msg.t) {
        case 'challenge': return this.answerChallenge(msg);
        case 'auth_ok':
          this.authed = true;
          this.admission.onAdmitted();
          this.video = msg.video === 'h264' ? 'h264' : 'jpeg';
          if (msg.perm && typeof msg.perm === 'object') this.inputAllowed = msg.perm.input !== false;
          this.emit('phase', 'authed');
          this.emit('authed', msg);
          return;
        case 'auth_fail': return this.finish(authFailText(msg), true);
        case 'locked': return this.finish(lockedText(msg), true);
        case 'denied': {
          const d = this.admission.onDenied(msg);
          if (d) {
            this.emit('denied', d);
            this.emit('phase', 'choosing');
          }
          return;
        }
        case 'perm':
          this.onPerm(msg);
          return this.emit('ctrl', msg);
        case 'peers': return this.emit('ctrl', msg); // sent just before "auth_ok"
        default: return; // nothing else is sent before admission
      }
    }
    if (msg.t === 'perm') this.onPerm(msg);
    this.emit('ctrl', msg);
  }

  onPerm(msg) {
    this.inputAllowed = msg.input !== false;
  }

  answerChallenge(msg) {
    this.challenged = true;
    this.admission.onChallenge(msg);
    this.emit('challenge', { canAsk: this.admission.canAsk, name: this.admission.deviceName });
    if (this.admission.stage !== 'choosing') return; // a question or a proof is under way
    if (this.passcode !== '') return this.authenticate(this.passcode);
    if (this.askNow && this.ask()) return undefined;
    this.emit('phase', 'choosing');
    return undefined;
  }

  // Asks the person at the PC to let this viewer in; false when that cannot
  // be done now (no challenge yet, the device takes no requests, or a
  // question or a passcode is already under way).
  ask() {
    if (this.closed || this.authed || !this.ch.ctrl || this.ch.ctrl.readyState !== 'open') return false;
    const at = Date.now();
    if (!this.admission.ask(at)) return false;
    this.sendCtrl(askMsg(this.vname));
    this.emit('phase', 'asking');
    this.emit('asking', { at });
    return true;
  }

  // Answers the last challenge with a passcode (also while a question is
  // pending). false when there is nothing to answer now.
  async authenticate(passcode) {
    if (this.closed || this.authed) return false;
    if (!this.admission.authenticate()) return false;
    this.passcode = passcode || '';
    this.emit('phase', 'authenticating');
    const msg = this.admission.challenge;
    try {
      const proof = await passcodeProof(msg, this.passcode, this.pc.localDescription?.sdp, this.pc.remoteDescription?.sdp);
      if (this.closed) return false;
      this.sendCtrl(authMsg({ ...proof, vname: this.vname, vinfo: this.vinfo }));
      return true;
    } catch (e) {
      const text = e instanceof AuthError
        ? {
            mitm: '端末の証明書が一致しません。通信が第三者に中継されている可能性があるため、パスコードを送らずに中止しました。',
            no_fingerprint: '端末の接続に証明書の指紋がないため、パスコードを送らずに中止しました。',
            no_passcode: 'この端末は現在パスコードによる接続を受け付けていません。',
            bad_challenge: '端末からの認証要求が不正です。',
          }[e.code] || e.message
        : `パスコードの計算に失敗しました: ${e.message}`;
      this.finish(text, true);
      return false;
    }
  }

  sendCtrl(obj) {
    const dc = this.ch.ctrl;
    if (!dc || dc.readyState !== 'open') return false;
    dc.send(JSON.stringify(obj));
    return true;
  }

  // Input events; pointer moves give way when the channel is backed up.
  // Nothing goes while the device has withdrawn the input right, unless
  // ignorePerm is set (tests that check the device's own refusal).
  sendInput(ev, { ignorePerm = false } = {}) {
    const dc = this.ch.input;
    if (!this.authed || !dc || dc.readyState !== 'open') return false;
    if (!this.inputAllowed && !ignorePerm) return false;
    if (ev.t === 'mm' && dc.bufferedAmount > INPUT_BACKLOG) return false;
    dc.send(JSON.stringify(ev));
    return true;
  }

  // The "file" channel (for the transfer module) and the largest message
  // the device takes on it (0 when not known).
  fileChannel() {
    return this.ch.file || null;
  }

  maxMessageSize() {
    const n = this.pc?.sctp?.maxMessageSize;
    return Number.isFinite(n) && n > 0 ? n : 0;
  }

  // Figures of the browser's own receiving side.
  async stats() {
    if (!this.pc) return null;
    const report = await this.pc.getStats();
    const out = { framesDecoded: undefined, framesReceived: undefined, fps: undefined, rtt: undefined, w: undefined, h: undefined };
    let pairId = '';
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && (s.kind === 'video' || s.mediaType === 'video')) {
        out.framesDecoded = s.framesDecoded;
        out.framesReceived = s.framesReceived;
        out.fps = s.framesPerSecond;
        out.w = s.frameWidth;
        out.h = s.frameHeight;
        out.bytesReceived = s.bytesReceived;
      }
      if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
    });
    report.forEach((s) => {
      if (s.type !== 'candidate-pair') return;
      if ((pairId && s.id === pairId) || (!pairId && (s.selected || (s.nominated && s.state === 'succeeded')))) {
        out.rtt = s.currentRoundTripTime;
      }
    });
    return out;
  }

  // Ends the session (idempotent). error marks a failure to show as such.
  close() {
    this.finish('', false);
  }

  finish(reason, error) {
    if (this.closed) return;
    this.closed = true;
    if (this.authed) this.sendCtrl(byeMsg());
    if (this.sid) this.signal({ type: 'bye', sid: this.sid });
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    clearInterval(this.pingTimer);
    for (const dc of Object.values(this.ch)) {
      dc.onclose = null;
      dc.onopen = null;
      dc.onmessage = null;
    }
    if (this.pc) {
      this.pc.onconnectionstatechange = null;
      this.pc.oniceconnectionstatechange = null;
      this.pc.close();
    }
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.close();
    }
    this.emit('closed', { reason, error });
  }
}
