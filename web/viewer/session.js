// One viewer connection: the signaling socket of the control server, the
// peer connection with its four data channels (or, when WebRTC does not get
// through, the server's encrypted relay), the passcode proof and the control
// messages. No DOM access; the page listens through onEvent.
//
// Transport: 'auto' offers WebRTC and falls back to the relay when the peer
// connection is not up within fallbackMs (or fails, or the browser has no
// WebRTC); 'relay' goes to the relay at once.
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
//   'vframe'  a decoded VideoFrame of H.264 on the relay (the page draws and
//             closes it)
//   'transport' 'relay' when the session moves to (or starts on) the relay
//   'track'   { kind, stream } media from the device
//   'file'    a message of the "file" channel (text, or an ArrayBuffer)
//   'file_open' / 'file_closed' the "file" channel opened / closed
//   'connection' RTCPeerConnection state text
//   'closed'  { reason, error } once, when the session is over

import { Admission } from './admission.js';
import { AuthError, challengeHostPub, passcodeProof, relayPasscodeProof } from './auth.js';
import { JpegAssembler, KIND_JPEG } from './chunks.js';
import {
  askMsg, authFailText, authMsg, b64decode, byeMsg, keyframeMsg, lockedText, normaliseDeviceId, serverErrorText,
} from './proto.js';
import {
  CH_AUDIO, CH_CONTROL, CH_FILE, CH_INPUT, CH_VIDEO, FLAG_BINARY, RelayChannel, RelayCipher, RelayLink,
  deriveRelayKeys, newKeyPair, relayUrl,
} from './relay.js';
import { KIND_H264, RelayAudio, RelayH264, relayH264Supported } from './relaymedia.js';

const ANSWER_TIMEOUT_MS = 20000;
const OPEN_TIMEOUT_MS = 30000;
const PING_MS = 25000;
// WebRTC that is not connected this long after the offer gives way to the relay.
export const FALLBACK_MS = 6000;
// How long the relay may take to pair us with the device.
const RELAY_READY_MS = 30000;
// What the device sends unsealed on the relay: everything before admission.
// Anything else unsealed (auth_ok above all) is not from the device.
const RELAY_PLAIN = new Set(['challenge', 'auth_fail', 'locked', 'denied', 'perm']);
const td = new TextDecoder();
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
  constructor({
    wsUrl, device, passcode, vname, vinfo, h264 = true, askNow = false, iceServers = [], onEvent,
    transport = 'auto', fallbackMs = FALLBACK_MS,
  }) {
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
    this.forceRelay = transport === 'relay';
    this.fallbackMs = fallbackMs;
    this.transport = 'webrtc'; // 'relay' once on the relay
    this.connState = 'new';
    this.relay = null; // RelayLink
    this.relayKeys = null; // { privateKey, pub }
    this.relayH264 = false; // this browser decodes H.264 frames from the relay
    this.relayFile = null; // RelayChannel of the file channel
    this.keyedFor = null; // the challenge the relay keys were derived for
    this.h264 = null; // RelayH264
    this.relayAudio = null; // RelayAudio
    this.fpsMark = null;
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
        if (this.pc || this.transport === 'relay') return;
        if (this.forceRelay || typeof globalThis.RTCPeerConnection !== 'function') {
          this.toRelay();
          return;
        }
        await this.offer(iceServersFrom(msg.ice_servers ?? msg.iceServers).concat(this.iceServers));
        return;
      case 'session':
        if (msg.device !== this.device) return;
        if (this.transport === 'relay') {
          this.onRelaySession(msg);
          return;
        }
        if (this.sid) return;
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
        if (!this.pc || this.remoteSet || !msg.payload || typeof msg.payload.sdp !== 'string') return;
        await this.pc.setRemoteDescription({ type: 'answer', sdp: msg.payload.sdp });
        this.remoteSet = true;
        clearTimeout(this.answerTimer);
        this.emit('phase', 'connecting');
        for (const c of this.remoteIce.splice(0)) this.addIce(c);
        return;
      }
      case 'ice':
        if (!this.pc || !msg.payload || typeof msg.payload.candidate !== 'string' || msg.payload.candidate === '') return;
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
      // The picture follows the device's screen: show each frame as soon as
      // it is decoded instead of holding it in a jitter buffer.
      if (ev.track.kind === 'video' && ev.receiver) {
        if ('jitterBufferTarget' in ev.receiver) ev.receiver.jitterBufferTarget = 0;
        else if ('playoutDelayHint' in ev.receiver) ev.receiver.playoutDelayHint = 0;
      }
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
      if (pc !== this.pc) return;
      this.connState = st;
      this.emit('connection', st);
      if (st === 'failed' && !this.closed && !this.authed) {
        this.fallBack();
        return;
      }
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
    this.fallbackTimer = this.later(this.fallbackMs, () => {
      if (this.connState !== 'connected' && this.ch.ctrl?.readyState !== 'open') this.fallBack();
    });
  }

  // ---- the relay ----

  // WebRTC did not get through: the peer connection goes, and the same
  // session (same device, and the same session id when the server gave one)
  // continues on the relay.
  fallBack() {
    if (this.closed || this.authed || this.transport === 'relay') return;
    for (const t of [this.answerTimer, this.openTimer, this.fallbackTimer]) {
      clearTimeout(t);
      this.timers.delete(t);
    }
    for (const dc of Object.values(this.ch)) {
      dc.onclose = null;
      dc.onopen = null;
      dc.onmessage = null;
    }
    this.ch = {};
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.onconnectionstatechange = null;
      pc.oniceconnectionstatechange = null;
      pc.onicecandidate = null;
      pc.close();
    }
    this.localIce = [];
    this.remoteIce = [];
    this.toRelay();
  }

  toRelay() {
    this.transport = 'relay';
    this.emit('transport', 'relay');
    this.emit('phase', 'connecting');
    this.relayPrep = Promise.all([newKeyPair(), this.askedH264 ? relayH264Supported() : false]).then(([keys, h264]) => {
      this.relayKeys = keys;
      this.relayH264 = h264;
      this.h264Capable = h264;
      this.wantH264 = this.askedH264 && h264;
    });
    this.relayPrep.catch(() => {}); // reported when the relay opens
    this.signal(this.sid ? { type: 'relay', to: this.device, sid: this.sid } : { type: 'relay', to: this.device });
    this.relayTimer = this.later(RELAY_READY_MS, () => {
      if (!this.relay?.ready) this.finish('端末から応答がありません（relay）。', true);
    });
  }

  // The server's answer to "relay": the session id and our relay token. A
  // notice of a WebRTC session that crossed the fallback is hung up.
  onRelaySession(msg) {
    if (msg.relay !== true) {
      if (typeof msg.sid === 'string' && msg.sid !== this.sid) this.signal({ type: 'bye', sid: msg.sid });
      return;
    }
    if (this.relay || typeof msg.sid !== 'string' || msg.sid === '' || typeof msg.relay_token !== 'string') return;
    this.sid = msg.sid;
    this.deviceName = msg.name || '';
    this.openRelay(msg.relay_token).catch((e) => this.finish(`relay の準備に失敗しました: ${e.message}`, true));
  }

  async openRelay(token) {
    const link = new RelayLink({
      url: relayUrl(this.wsUrl, this.sid, token),
      onReady: () => {
        clearTimeout(this.relayTimer);
        this.emit('connection', 'connected');
        this.emit('phase', 'authenticating');
      },
      onPlain: (text) => this.onRelayText(text, false),
      onFrame: (m) => this.onRelayFrame(m),
      onClose: () => {
        if (!this.closed) this.finish(this.authed ? '接続が切れました（relay）。' : '端末との接続が切れました（relay）。', !this.authed);
      },
    });
    this.relay = link;
    this.relayFile = new RelayChannel(link, CH_FILE);
    await this.relayPrep;
    if (this.closed) return;
    link.start();
  }

  onRelayText(text, sealed) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || typeof msg.t !== 'string') return;
    // Pages (and the end-to-end tests) can watch what the device says on the
    // relay, as they can watch a data channel.
    if (typeof globalThis.dispatchEvent === 'function') {
      globalThis.dispatchEvent(new CustomEvent('orv-relay-ctrl', { detail: msg }));
    }
    this.onCtrl(msg, sealed);
  }

  onRelayFrame({ channel, flags, payload }) {
    const binary = (flags & FLAG_BINARY) !== 0;
    switch (channel) {
      case CH_CONTROL:
        if (!binary) this.onRelayText(td.decode(payload), true);
        return;
      case CH_VIDEO:
        if (!this.authed || !binary || payload.length === 0) return;
        if (payload[0] === KIND_JPEG) {
          const f = this.assembler.push(payload);
          if (f) this.emit('frame', f);
        } else if (payload[0] === KIND_H264) {
          this.h264?.push(payload);
        }
        return;
      case CH_FILE:
        if (this.authed) this.emit('file', binary ? payload.slice().buffer : td.decode(payload));
        return;
      case CH_AUDIO:
        if (this.authed && binary) this.audioPacket(payload);
        return;
      default:
        return; // input goes the other way only
    }
  }

  // The keys of the relay for this challenge, set before the proof (or the
  // question) goes out so that the device's first sealed frame can be opened.
  async keyRelay(challenge) {
    if (this.keyedFor === challenge) return;
    const hostPub = challengeHostPub(challenge);
    let nonce;
    try {
      nonce = b64decode(challenge.nonce);
    } catch {
      throw new AuthError('bad_challenge', 'invalid challenge from the device (base64)');
    }
    const keys = await deriveRelayKeys(this.relayKeys.privateKey, hostPub, nonce);
    this.relay.setCipher(await RelayCipher.fromKeys(keys));
    this.keyedFor = challenge;
  }

  // Admitted on the relay: H.264 frames go to a WebCodecs decoder, sound to
  // an audio player whose stream the page plays like a track.
  startRelayMedia(msg) {
    if (this.video === 'h264' && this.relayH264) {
      this.h264 = new RelayH264({
        onFrame: (frame) => {
          this.lastFrameSize = { w: frame.displayWidth, h: frame.displayHeight };
          this.emit('vframe', frame);
        },
        onKeyWanted: () => this.sendCtrl(keyframeMsg()),
      });
    }
    if (msg.audio === 'opus') this.audioPlayer();
  }

  audioPlayer() {
    if (this.relayAudio || this.noAudio) return this.relayAudio;
    try {
      this.relayAudio = new RelayAudio();
    } catch (e) {
      this.noAudio = true;
      console.warn('sound over the relay cannot be played here', e);
      return null;
    }
    this.emit('track', { kind: 'audio', stream: this.relayAudio.stream, track: null });
    return this.relayAudio;
  }

  audioPacket(payload) {
    this.audioPlayer()?.push(payload);
  }

  // Lets the sound start after a click (browsers keep audio contexts
  // suspended until then).
  resumeAudio() {
    this.relayAudio?.ctx.resume().catch(() => {});
  }

  async onCtrl(msg, sealed = true) {
    if (this.closed) return;
    if (this.transport === 'relay' && !sealed && !RELAY_PLAIN.has(msg.t)) return;
    if (!this.authed) {
      switch (msg.t) {
        case 'challenge': return this.answerChallenge(msg);
        case 'auth_ok':
          this.authed = true;
          this.admission.onAdmitted();
          this.video = msg.video === 'h264' ? 'h264' : 'jpeg';
          if (msg.perm && typeof msg.perm === 'object') this.inputAllowed = msg.perm.input !== false;
          if (this.transport === 'relay') this.startRelayMedia(msg);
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
    if (this.closed || this.authed) return false;
    const relay = this.transport === 'relay';
    if (relay ? !this.relay?.ready || !this.relay.isOpen() : !this.ch.ctrl || this.ch.ctrl.readyState !== 'open') return false;
    const at = Date.now();
    if (!this.admission.ask(at)) return false;
    if (relay) {
      this.keyRelay(this.admission.challenge).then(() => {
        if (!this.closed) this.sendCtrl(askMsg(this.vname, { pub: this.relayKeys.pub, h264: this.relayH264 }));
      }, (e) => this.finish(this.authErrorText(e), true));
    } else {
      this.sendCtrl(askMsg(this.vname));
    }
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
      let auth;
      if (this.transport === 'relay') {
        const pub = this.relayKeys.pub;
        const proof = await relayPasscodeProof(msg, this.passcode, pub);
        await this.keyRelay(msg);
        auth = authMsg({ ...proof, vname: this.vname, vinfo: this.vinfo, pub, h264: this.relayH264 });
      } else {
        const proof = await passcodeProof(msg, this.passcode, this.pc.localDescription?.sdp, this.pc.remoteDescription?.sdp);
        auth = authMsg({ ...proof, vname: this.vname, vinfo: this.vinfo });
      }
      if (this.closed) return false;
      this.sendCtrl(auth);
      return true;
    } catch (e) {
      this.finish(this.authErrorText(e), true);
      return false;
    }
  }

  authErrorText(e) {
    return e instanceof AuthError
        ? {
            mitm: '端末の証明書が一致しません。通信が第三者に中継されている可能性があるため、パスコードを送らずに中止しました。',
            no_fingerprint: '端末の接続に証明書の指紋がないため、パスコードを送らずに中止しました。',
            no_passcode: 'この端末は現在パスコードによる接続を受け付けていません。',
            bad_challenge: '端末からの認証要求が不正です。',
          }[e.code] || e.message
        : `パスコードの計算に失敗しました: ${e.message}`;
  }

  // Control messages: on the relay unsealed until the device has sent its
  // first sealed frame, sealed on channel 1 from then on.
  sendCtrl(obj) {
    if (this.transport === 'relay') {
      const l = this.relay;
      if (!l) return false;
      const text = JSON.stringify(obj);
      return l.peerKeyed ? l.send(CH_CONTROL, 0, text) : l.sendPlain(text);
    }
    const dc = this.ch.ctrl;
    if (!dc || dc.readyState !== 'open') return false;
    dc.send(JSON.stringify(obj));
    return true;
  }

  // Input events; pointer moves give way when the channel is backed up.
  // Nothing goes while the device has withdrawn the input right, unless
  // ignorePerm is set (tests that check the device's own refusal).
  sendInput(ev, { ignorePerm = false } = {}) {
    if (this.transport === 'relay') {
      const l = this.relay;
      if (!this.authed || !l || !l.peerKeyed || !l.isOpen()) return false;
      if (!this.inputAllowed && !ignorePerm) return false;
      if (ev.t === 'mm' && l.bufferedAmount > INPUT_BACKLOG) return false;
      return l.send(CH_INPUT, 0, JSON.stringify(ev));
    }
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
    if (this.transport === 'relay') return this.relayFile;
    return this.ch.file || null;
  }

  maxMessageSize() {
    if (this.transport === 'relay') return 0;
    const n = this.pc?.sctp?.maxMessageSize;
    return Number.isFinite(n) && n > 0 ? n : 0;
  }

  // Figures of the browser's own receiving side.
  async stats() {
    if (this.transport === 'relay') return this.relayStats();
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

  // The relay's figures in the shape of stats(): H.264 frames decoded here.
  relayStats() {
    const v = this.h264;
    const now = Date.now();
    let fps;
    if (v) {
      if (this.fpsMark && now > this.fpsMark.t) fps = ((v.decoded - this.fpsMark.n) * 1000) / (now - this.fpsMark.t);
      this.fpsMark = { t: now, n: v.decoded };
    }
    return {
      framesDecoded: v?.decoded, framesReceived: v?.received, fps, rtt: undefined,
      w: this.lastFrameSize?.w, h: this.lastFrameSize?.h, bytesReceived: this.relay?.bytesIn,
    };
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
    this.relay?.close();
    this.relayFile?.close();
    this.h264?.close();
    this.relayAudio?.close();
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.close();
    }
    this.emit('closed', { reason, error });
  }
}
