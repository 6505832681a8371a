// The viewer page: device list, connect form, the remote screen with mouse
// and keyboard, and the session's side panel. Protocol work lives in the
// other modules; this file only wires them to the page.

import { ViewerSession, canReceiveH264 } from './session.js';
import {
  HeldInput, WheelNormaliser, buttonEvent, fromFrame, keyCode, keyEvent, mouseButton, moveEvent, toFrame, wheelEvent,
} from './input.js';
import {
  clipGetMsg, clipMsg, defaultViewerName, formatDeviceId, keyframeMsg, normaliseDeviceId, qualityMsg, selectMsg,
  peerRows, statsLine, stillMsg, textEvent, viewerInfo, MAX_TEXT,
} from './proto.js';
import { ASK_WAIT_SEC, formatCountdown } from './admission.js';
import { FileTransfers, UPLOAD_CHUNK, CHUNK_HEADER, baseName, errorText, formatBytes } from './files.js';
import { AudioState, BITRATE_CHOICES, kbpsLabel } from './audio.js';
import { ElementsPanel } from './elements.js';

const $ = (id) => document.getElementById(id);
const FOCUS_HINT = 'クリックするとマウスとキーボードで操作できます';
const el = {
  status: $('status'), connectView: $('connect-view'), sessionView: $('session-view'),
  form: $('connect-form'), deviceId: $('device-id'), passcode: $('passcode'), vname: $('vname'), useH264: $('use-h264'), useRelay: $('use-relay'),
  connect: $('connect'), cancel: $('cancel'), ask: $('ask'), askNote: $('ask-note'), askWait: $('ask-wait'), askLeft: $('ask-left'),
  askProgress: $('ask-progress'), askCancel: $('ask-cancel'), message: $('message'), refresh: $('refresh'), deviceList: $('device-list'), deviceEmpty: $('device-empty'),
  deviceTitle: $('device-title'), monitor: $('monitor'), still: $('still'), keyframe: $('keyframe'), fullscreen: $('fullscreen'),
  toggleSide: $('toggle-side'), disconnect: $('disconnect'),
  stage: $('stage'), focusHint: $('focus-hint'), canvas: $('canvas'), video: $('video'), audio: $('audio'), cursor: $('cursor'), stageNote: $('stage-note'),
  infoName: $('info-name'), infoLayout: $('info-layout'), infoVideo: $('info-video'), perm: $('perm'),
  qualityForm: $('quality-form'), qFps: $('q-fps'), qScale: $('q-scale'), qQ: $('q-q'), qKbps: $('q-kbps'),
  peers: $('peers'), peerCount: $('peer-count'),
  text: $('text'), sendText: $('send-text'), sendClip: $('send-clip'), getClip: $('get-clip'),
  remoteClipBox: $('remote-clip-box'), remoteClip: $('remote-clip'), copyClip: $('copy-clip'),
  stillPanel: $('still-panel'), stillLink: $('still-link'), stillImg: $('still-img'), stillMeta: $('still-meta'),
  stats: $('stats'),
  filesPanel: $('files-panel'), filesUp: $('files-up'), filesRoots: $('files-roots'), filesRefresh: $('files-refresh'),
  filesUpload: $('files-upload'), fileInput: $('file-input'), filesPath: $('files-path'), filesList: $('files-list'),
  filesMsg: $('files-msg'), transfers: $('transfers'),
  audioPanel: $('audio-panel'), audioToggle: $('audio-toggle'), audioPlay: $('audio-play'), audioSource: $('audio-source'),
  audioBitrate: $('audio-bitrate'), audioLine: $('audio-line'), audioNote: $('audio-note'),
};

// What end-to-end tests (and curious people in the console) can read.
const state = {
  phase: 'idle', // idle | signaling | connecting | authenticating | choosing | asking | authed | closed
  canAsk: null, // the device takes requests (from its challenge); null before it
  askLeft: 0, // seconds the device still waits for the person at the PC
  denied: null, // { text, why, timeout } of the last refusal
  connected: false, // the peer connection (or the relay) is up
  transport: 'webrtc', // 'relay' when the session runs over the server's encrypted relay
  connection: 'new',
  authed: false,
  video: null, // 'jpeg' | 'h264' once admitted
  h264Capable: false, // this browser can receive H.264 over WebRTC
  videoNote: '', // why the picture comes as it does, when that is worth saying
  framesDrawn: 0,
  lastFrameSize: null, // { w, h } of the last frame shown
  stillsReceived: 0,
  lastStill: null,
  device: '',
  deviceName: '',
  monitors: [],
  quality: null,
  perm: null,
  peers: [],
  cursor: null, // { x, y, shape } in frame pixels
  lastStats: null, // the host's last "stats"
  localStats: null, // the browser's own receiving figures
  audio: false, // the device offers sound ("auth_ok" said "opus")
  sound: null, // the sound control: { available, track, on, cfg, error, pending, line, blocked, playing, sent }
  message: '',
  error: false,
  inputsSent: 0,
  lastClip: null,
  clipToBrowser: 0, // device clipboard texts written to the browser's clipboard
  clipsSent: 0, // texts sent to the device clipboard
  filesPath: null, // the folder shown in the files panel ('' for the roots), null before the first listing
  filesEntries: [], // its entries as the device sent them
  filesMessage: '',
  transfers: [], // every transfer of the session: { id, kind, name, size, done, state, error, path, sha256 }
};

let session = null;
let heldInput = new HeldInput();
let wheel = new WheelNormaliser();
let statsTimer = null;
let pendingStill = null;
let transfers = null; // FileTransfers of the session
let askTimer = null;
let audio = new AudioState(); // the sound control of the session
let audioBlocked = false; // the browser refused to play without a click
let audioSent = 0; // "audio" requests sent in the session

// ---- status and messages ----

const PHASE_TEXT = {
  idle: ['未接続', ''], signaling: ['サーバーに接続中…', 'busy'], connecting: ['端末に接続中…', 'busy'],
  authenticating: ['認証中…', 'busy'], choosing: ['パスコードの入力待ち', 'busy'], asking: ['許可を待っています…', 'busy'],
  authed: ['接続中', 'ok'], closed: ['未接続', ''],
};

// On the relay the status line says so.
const RELAY_PHASE_TEXT = {
  connecting: 'relay で端末に接続中…', authenticating: '認証中（relay 経由）…', choosing: 'パスコードの入力待ち（relay 経由）',
  asking: '許可を待っています（relay 経由）…', authed: '接続中（relay 経由）',
};

function setPhase(phase) {
  state.phase = phase;
  const [plain, cls] = PHASE_TEXT[phase] || [phase, ''];
  const text = (state.transport === 'relay' && RELAY_PHASE_TEXT[phase]) || plain;
  el.status.textContent = text;
  el.status.className = `status ${cls}`;
  if (phase === 'asking') showMessage('', false); // the waiting box says it
  if (phase === 'choosing') el.passcode.focus({ preventScroll: true });
  if (phase === 'choosing' && !state.denied) {
    showMessage(state.canAsk
      ? '端末につながりました。パスコードを入力して「パスコードで接続」を押すか、「許可を求める」で端末の利用者に許可を求めてください。'
      : '端末につながりました。パスコードを入力して「パスコードで接続」を押してください。', false);
  }
  renderForm();
}

// The connect form follows the session until admission: before the
// challenge only 中止; then the passcode with 許可を求める beside it (greyed
// out with the reason when the device takes no requests); while asking, the
// waiting box with the time left and a way to give up.
function renderForm() {
  const s = session && !state.authed ? session : null;
  const adm = s ? s.admission : null;
  const stage = adm ? adm.stage : 'none';
  const answering = stage === 'choosing' || stage === 'asking';
  el.deviceId.readOnly = !!s;
  el.connect.textContent = answering ? 'パスコードで接続' : '接続';
  el.connect.disabled = !!s && !answering;
  el.cancel.hidden = !s;
  el.cancel.textContent = answering ? '切断' : '中止';
  const b = adm ? adm.askButton() : { shown: false, disabled: true, label: '許可を求める', title: '' };
  el.ask.hidden = !b.shown;
  el.ask.disabled = b.disabled;
  el.ask.textContent = b.label;
  el.ask.title = b.title;
  const reason = b.shown && adm && !adm.canAsk ? b.title : '';
  el.askNote.textContent = reason ? `許可を求める: ${reason}。` : '';
  el.askNote.hidden = !reason;
  el.askWait.hidden = stage !== 'asking';
  if (stage === 'asking') {
    if (!askTimer) askTimer = setInterval(tickAsk, 250);
    tickAsk();
  } else {
    clearInterval(askTimer);
    askTimer = null;
    state.askLeft = 0;
  }
}

function tickAsk() {
  const adm = session?.admission;
  if (!adm || adm.stage !== 'asking') return;
  const left = adm.remaining(Date.now());
  state.askLeft = left;
  el.askLeft.textContent = formatCountdown(left);
  el.askProgress.max = ASK_WAIT_SEC;
  el.askProgress.value = left;
}

function showMessage(text, isError = true) {
  state.message = text;
  state.error = isError && !!text;
  el.message.textContent = text;
  el.message.hidden = !text;
  el.message.className = `message${isError ? '' : ' info'}`;
}

// ---- device list ----

async function loadDevices() {
  try {
    const res = await fetch('/api/v1/devices', { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body = await res.json();
    renderDevices(Array.isArray(body.devices) ? body.devices : []);
  } catch {
    el.deviceList.replaceChildren();
    el.deviceEmpty.hidden = false;
    el.deviceEmpty.textContent = '端末の一覧を読み込めませんでした。端末 ID を入力してください。';
  }
}

function renderDevices(devices) {
  const current = normaliseDeviceId(el.deviceId.value);
  const items = devices.filter((d) => d && typeof d.id === 'string').map((d) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `device${d.online ? '' : ' offline'}${d.id === current ? ' selected' : ''}`;
    const thumb = document.createElement('span');
    thumb.className = 'thumb';
    if (d.thumb) thumb.style.backgroundImage = `url("/api/v1/devices/${encodeURIComponent(d.id)}/thumb?t=${encodeURIComponent(String(d.thumb_at || d.thumb))}")`;
    const text = document.createElement('span');
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = d.name || '(名前なし)';
    const id = document.createElement('div');
    id.className = 'id';
    id.textContent = formatDeviceId(d.id) + (d.version ? ` · ${d.version}` : '');
    text.append(name, id);
    const st = document.createElement('span');
    st.className = `state${d.online ? ' online' : ''}`;
    st.textContent = d.online ? 'オンライン' : 'オフライン';
    b.append(thumb, text, st);
    b.addEventListener('click', () => {
      el.deviceId.value = formatDeviceId(d.id);
      for (const x of el.deviceList.querySelectorAll('.device')) x.classList.toggle('selected', x === b);
      el.passcode.focus();
    });
    li.append(b);
    return li;
  });
  el.deviceList.replaceChildren(...items);
  el.deviceEmpty.hidden = items.length > 0;
  el.deviceEmpty.textContent = '登録されている端末はありません。';
}

// ---- connecting ----

function wsUrl() {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws/viewer`;
}

function connect({ device, passcode, vname, h264 = true, ask = false, relay = false } = {}) {
  if (session) session.close();
  const id = normaliseDeviceId(device);
  if (!id) {
    showMessage('端末 ID は 9 桁の数字です。');
    return false;
  }
  resetSessionState();
  state.device = id;
  const name = (vname || '').trim() || defaultViewerName(navigator);
  try { localStorage.setItem('orv.vname', (vname || '').trim()); } catch { /* private mode */ }
  showMessage('', false);
  const s = new ViewerSession({
    wsUrl: wsUrl(), device: id, passcode, vname: name, vinfo: viewerInfo(navigator, screen), h264, askNow: !!ask,
    transport: relay ? 'relay' : 'auto',
    onEvent: (type, detail) => { if (session === s) onSessionEvent(type, detail); },
  });
  session = s;
  s.start();
  renderForm();
  return true;
}

function resetSessionState() {
  Object.assign(state, {
    connected: false, connection: 'new', transport: 'webrtc', authed: false, video: null, framesDrawn: 0, lastFrameSize: null, stillsReceived: 0,
    lastStill: null, deviceName: '', monitors: [], quality: null, perm: null, peers: [], cursor: null, lastStats: null,
    localStats: null, audio: false, sound: null, inputsSent: 0, lastClip: null, videoNote: '', clipToBrowser: 0, clipsSent: 0,
    filesPath: null, filesEntries: [], filesMessage: '', transfers: [], canAsk: null, askLeft: 0, denied: null,
  });
  transfers = null;
  filesParent = null;
  el.filesList.replaceChildren();
  transferRows.clear();
  el.transfers.replaceChildren();
  el.filesPath.textContent = '-';
  showFilesMessage('');
  heldInput = new HeldInput();
  wheel = new WheelNormaliser();
  pendingStill = null;
  decoding = false;
  nextFrame = null;
  stopVideoFrameCounter();
  el.video.srcObject = null;
  el.audio.srcObject = null;
  audio = new AudioState();
  audioBlocked = false;
  audioSent = 0;
  renderAudio();
  el.video.hidden = true;
  el.canvas.hidden = false;
  el.cursor.hidden = true;
  el.stageNote.hidden = false;
  el.stageNote.textContent = '画面を待っています…';
  el.stats.textContent = '-';
  el.stillPanel.hidden = true;
  el.remoteClipBox.hidden = true;
  const ctx = el.canvas.getContext('2d');
  ctx.clearRect(0, 0, el.canvas.width, el.canvas.height);
}

function onSessionEvent(type, d) {
  switch (type) {
    case 'phase':
      setPhase(d);
      if (d === 'authenticating') showMessage('', false);
      break;
    case 'challenge':
      state.canAsk = d.canAsk;
      renderForm();
      break;
    case 'asking':
      state.denied = null;
      renderForm();
      break;
    case 'denied':
      state.denied = d;
      // A timeout says that nobody answered in the five minutes; the device's
      // own words come first either way.
      showMessage(`${d.timeout ? `${d.why || '時間切れ'}（5 分以内に端末の利用者から返事がありませんでした）` : d.text}。`
        + 'もう一度許可を求めるか、パスコードを入力してください。');
      break;
    case 'transport':
      state.transport = d;
      console.info(d === 'relay' ? 'WebRTC was not available: using the relay' : `transport: ${d}`);
      setPhase(state.phase);
      break;
    case 'vframe':
      drawVideoFrame(d);
      break;
    case 'connection':
      state.connection = d;
      state.connected = d === 'connected';
      break;
    case 'authed':
      onAuthed(d);
      break;
    case 'ctrl':
      onCtrl(d);
      break;
    case 'frame':
      onFrame(d);
      break;
    case 'track':
      onTrack(d);
      break;
    case 'file':
      if (transfers) {
        if (typeof d === 'string') transfers.onText(d);
        else transfers.onBinary(d);
      }
      break;
    case 'file_open':
      if (state.authed && state.filesPath === null) listFolder('');
      break;
    case 'file_closed':
      transfers?.endAll('通信路が閉じたため中止しました');
      break;
    case 'closed':
      onClosed(d);
      break;
    default:
      break;
  }
}

function onAuthed(m) {
  state.authed = true;
  state.video = session.video;
  state.deviceName = typeof m.name === 'string' ? m.name : '';
  state.monitors = Array.isArray(m.monitors) ? m.monitors : [];
  state.quality = m.quality && typeof m.quality === 'object' ? m.quality : null;
  state.audio = m.audio === 'opus';
  audio.onAuthOk(m);
  renderAudio();
  el.connectView.hidden = true;
  el.sessionView.hidden = false;
  renderForm();
  el.deviceTitle.textContent = `${state.deviceName || '端末'}（${formatDeviceId(state.device)}）`;
  document.title = `${state.deviceName || formatDeviceId(state.device)} - ORV Remote`;
  el.infoName.textContent = [state.deviceName, m.platform, m.version].filter(Boolean).join(' · ') || '-';
  el.infoLayout.textContent = m.layout ? `${m.layout_name ? `${m.layout_name} ` : ''}(${m.layout === 'jis' ? 'JIS' : 'US'})` : '-';
  // H.264 was wanted but this browser has no decoder for it in WebRTC (Firefox
  // without its OpenH264 plug-in): the viewer offered no video track and the
  // device sends JPEG. Say so, so that nobody looks for the fault elsewhere.
  state.videoNote = state.video === 'jpeg' && session.askedH264 && !session.h264Capable
    ? (state.transport === 'relay'
      ? 'このブラウザは WebCodecs で H.264 を復号できないため、JPEG で表示しています。'
      : 'このブラウザは WebRTC で H.264 を受信できないため、JPEG で表示しています。')
    : '';
  el.infoVideo.textContent = `${state.video === 'h264' ? 'H.264' : 'JPEG'}${state.audio ? ' · 音声あり' : ''}${state.transport === 'relay' ? ' · relay 経由' : ''}`
    + `${state.videoNote ? '（このブラウザは H.264 非対応）' : ''}`;
  el.infoVideo.title = state.videoNote;
  if (state.videoNote) console.info(state.videoNote);
  el.keyframe.disabled = state.video !== 'h264';
  renderMonitors();
  renderQuality();
  startFiles();
  if (m.perm) setPerm(m.perm);
  if (Array.isArray(m.peers)) setPeers(m.peers);
  if (state.video === 'h264' && state.transport !== 'relay') {
    el.canvas.hidden = true;
    el.video.hidden = false;
    startVideoFrameCounter();
    const owner = session;
    setTimeout(() => {
      if (session === owner && state.framesDrawn === 0) {
        el.stageNote.textContent = '映像が届きません。このブラウザで H.264 を再生できない場合は、詳細設定で H.264 をオフにして接続し直してください。';
      }
    }, 8000);
  }
  if (state.video === 'h264' && state.transport === 'relay') {
    const owner = session;
    setTimeout(() => {
      if (session === owner && state.framesDrawn === 0) {
        el.stageNote.textContent = '映像が届きません（relay）。このブラウザで H.264 を復号できない場合は、詳細設定で H.264 をオフにして接続し直してください。';
      }
    }, 8000);
  }
  statsTimer = setInterval(pollStats, 1000);
  el.stage.focus();
}

function onClosed({ reason, error }) {
  transfers?.endAll('接続が終了したため中止しました');
  renderTransfers();
  clearInterval(statsTimer);
  statsTimer = null;
  stopVideoFrameCounter();
  el.audio.pause();
  session = null;
  state.connected = false;
  state.authed = false;
  setPhase('closed');
  el.sessionView.hidden = true;
  el.connectView.hidden = false;
  document.title = 'ORV Remote';
  elements.hide();
  if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
  showMessage(reason || '', !!error);
  loadDevices();
}

// ---- control messages ----

function onCtrl(m) {
  switch (m.t) {
    case 'perm': setPerm(m); break;
    case 'peers': setPeers(m.peers); break;
    case 'cursor': onCursor(m); break;
    case 'stats': state.lastStats = m; renderStats(); break;
    case 'still_info': pendingStill = m; break;
    case 'clip': onDeviceClip(typeof m.text === 'string' ? m.text : ''); break;
    case 'audio_state': onAudioState(m); break;
    case 'elements': state.elements = elements.onReply(m); break;
    default: break;
  }
}

function setPerm(p) {
  state.perm = { input: p.input !== false, clip: p.clip !== false, files: p.files !== false };
  const badge = (label, on) => {
    const s = document.createElement('span');
    s.className = `badge${on ? '' : ' off'}`;
    s.textContent = label;
    s.title = on ? '許可されています' : '端末の利用者が止めています';
    return s;
  };
  el.perm.replaceChildren(badge('操作', state.perm.input), badge('クリップボード', state.perm.clip), badge('ファイル', state.perm.files));
  el.sendText.disabled = !state.perm.input;
  el.sendClip.disabled = !state.perm.clip;
  el.getClip.disabled = !state.perm.clip;
  el.copyClip.disabled = !state.perm.clip;
  el.stage.classList.toggle('no-input', !state.perm.input);
  el.focusHint.textContent = state.perm.input ? FOCUS_HINT : '端末の利用者が操作を止めています（見るだけです）';
  // The session already holds input back: what is held here is forgotten,
  // and a Ctrl+V waiting for its paste is dropped.
  if (!state.perm.input) releaseHeld();
  if (!state.perm.clip || !state.perm.input) flushPasteKey();
  setFilesAllowed(state.perm.files);
}

function setPeers(peers) {
  const rows = peerRows(peers);
  if (!rows) return;
  state.peers = peers;
  el.peerCount.textContent = String(rows.length);
  el.peers.replaceChildren(...rows.map((p) => {
    const li = document.createElement('li');
    if (p.self) li.className = 'me';
    const name = document.createElement('span');
    name.textContent = p.label;
    name.title = p.since ? `${p.id} · ${new Date(p.since * 1000).toLocaleTimeString('ja-JP')} から` : p.id;
    if (p.self) name.className = 'self';
    const inp = document.createElement('span');
    inp.className = `right small${p.input ? '' : ' off'}`;
    inp.textContent = p.right;
    li.append(name, inp);
    return li;
  }));
}

function renderMonitors() {
  const opts = state.monitors.map((m) => {
    const o = document.createElement('option');
    o.value = String(m.id);
    o.textContent = `${m.name || `Display ${Number(m.id) + 1}`} (${m.w}×${m.h})${m.primary ? ' 主' : ''}`;
    if (m.primary) o.selected = true;
    return o;
  });
  if (state.monitors.length > 1) {
    const all = document.createElement('option');
    all.value = 'all';
    all.textContent = 'すべての画面';
    opts.push(all);
  }
  el.monitor.replaceChildren(...opts);
  el.monitor.disabled = state.monitors.length < 2;
}

function renderQuality() {
  const q = state.quality || {};
  el.qFps.value = Number.isFinite(q.fps) ? q.fps : '';
  el.qQ.value = Number.isFinite(q.q) ? q.q : '';
  el.qKbps.value = Number.isFinite(q.kbps) ? q.kbps : '';
  if (Number.isFinite(q.scale)) {
    let best = el.qScale.options[0];
    for (const o of el.qScale.options) if (Math.abs(Number(o.value) - q.scale) < Math.abs(Number(best.value) - q.scale)) best = o;
    if (Math.abs(Number(best.value) - q.scale) > 0.005) {
      best = new Option(`${Math.round(q.scale * 100)}%`, String(q.scale));
      el.qScale.add(best);
    }
    el.qScale.value = best.value;
  }
  el.qQ.disabled = state.video === 'h264';
  el.qKbps.disabled = state.video !== 'h264';
}

function renderStats() {
  const size = state.lastFrameSize ? `${state.lastFrameSize.w}×${state.lastFrameSize.h}` : '';
  const line = statsLine(state.lastStats, state.video === 'h264' ? state.localStats : null, state.transport);
  el.stats.textContent = [line, size].filter(Boolean).join(' · ') || '-';
}

async function pollStats() {
  if (!session) return;
  try {
    const s = await session.stats();
    if (!s) return;
    state.localStats = s;
    if (state.video === 'h264' && !onCanvas()) {
      if (!hasFrameCallback && Number.isFinite(s.framesDecoded)) state.framesDrawn = s.framesDecoded;
      if (el.video.videoWidth > 0) state.lastFrameSize = { w: el.video.videoWidth, h: el.video.videoHeight };
      if (state.framesDrawn > 0) el.stageNote.hidden = true;
    }
    renderStats();
  } catch { /* the connection is going away */ }
}

// ---- picture: JPEG on the canvas ----

let decoding = false;
let nextFrame = null;

function onFrame(f) {
  if (f.still) {
    showStill(f);
    return;
  }
  if (state.video === 'h264') return;
  if (decoding) {
    nextFrame = f; // only the newest waiting frame is worth decoding
    return;
  }
  drawFrame(f);
}

async function decodeJpeg(bytes) {
  const blob = new Blob([bytes], { type: 'image/jpeg' });
  if (typeof createImageBitmap === 'function') return createImageBitmap(blob);
  const url = URL.createObjectURL(blob);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

async function drawFrame(f) {
  decoding = true;
  const owner = session;
  try {
    const img = await decodeJpeg(f.jpeg);
    if (owner !== session || !session) return;
    if (el.canvas.width !== f.w || el.canvas.height !== f.h) {
      el.canvas.width = f.w;
      el.canvas.height = f.h;
    }
    el.canvas.getContext('2d').drawImage(img, 0, 0, f.w, f.h);
    img.close?.();
    state.framesDrawn++;
    state.lastFrameSize = { w: f.w, h: f.h };
    el.stageNote.hidden = true;
    placeCursor();
  } catch (e) {
    console.warn('jpeg frame dropped', e);
  } finally {
    decoding = false;
    if (nextFrame && owner === session) {
      const n = nextFrame;
      nextFrame = null;
      drawFrame(n);
    }
  }
}

function showStill(f) {
  const info = pendingStill;
  pendingStill = null;
  state.stillsReceived++;
  state.lastStill = { w: f.w, h: f.h, bytes: f.jpeg.length, x: info?.x, y: info?.y };
  if (el.stillLink.href.startsWith('blob:')) URL.revokeObjectURL(el.stillLink.href);
  const url = URL.createObjectURL(new Blob([f.jpeg], { type: 'image/jpeg' }));
  el.stillLink.href = url;
  const stamp = new Date().toISOString().replace(/[:T]/g, '-').slice(0, 19);
  el.stillLink.download = `screen-${stamp}.jpg`;
  el.stillImg.src = url;
  el.stillMeta.textContent = `${f.w}×${f.h}（クリックで保存）`;
  el.stillPanel.hidden = false;
  el.stillPanel.scrollIntoView({ block: 'nearest' });
}

// ---- picture: H.264 from the relay, decoded by WebCodecs ----

function drawVideoFrame(frame) {
  try {
    if (!session || state.video !== 'h264') return;
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    if (el.canvas.width !== w || el.canvas.height !== h) {
      el.canvas.width = w;
      el.canvas.height = h;
    }
    el.canvas.getContext('2d').drawImage(frame, 0, 0, w, h);
    state.framesDrawn++;
    state.lastFrameSize = { w, h };
    el.stageNote.hidden = true;
    placeCursor();
  } finally {
    frame.close();
  }
}

// ---- picture: H.264 in the video element ----

let hasFrameCallback = false;
let frameCallbackHandle = 0;

function onTrack({ kind, stream }) {
  if (kind === 'video') {
    el.video.srcObject = stream;
    el.video.play().catch(() => {});
  } else if (kind === 'audio') {
    el.audio.srcObject = stream;
    audio.onTrack();
    playAudio();
    renderAudio();
  }
}

function startVideoFrameCounter() {
  hasFrameCallback = typeof el.video.requestVideoFrameCallback === 'function';
  if (!hasFrameCallback) return;
  const tick = (_now, meta) => {
    state.framesDrawn++;
    state.lastFrameSize = { w: meta?.width || el.video.videoWidth, h: meta?.height || el.video.videoHeight };
    el.stageNote.hidden = true;
    frameCallbackHandle = el.video.requestVideoFrameCallback(tick);
  };
  frameCallbackHandle = el.video.requestVideoFrameCallback(tick);
}

function stopVideoFrameCounter() {
  if (frameCallbackHandle && typeof el.video.cancelVideoFrameCallback === 'function') {
    el.video.cancelVideoFrameCallback(frameCallbackHandle);
  }
  frameCallbackHandle = 0;
}

// ---- frame geometry ----

// JPEG frames, and H.264 decoded from the relay, are drawn on the canvas;
// H.264 of a WebRTC track plays in the video element.
function onCanvas() {
  return state.video !== 'h264' || state.transport === 'relay';
}

function frameSize() {
  if (!onCanvas()) {
    return el.video.videoWidth > 0 ? { w: el.video.videoWidth, h: el.video.videoHeight } : null;
  }
  return state.lastFrameSize;
}

function mediaElement() {
  return onCanvas() ? el.canvas : el.video;
}

// A pointer event's position in frame pixels, or null before the first frame.
function framePoint(ev) {
  const fs = frameSize();
  if (!fs) return null;
  const r = mediaElement().getBoundingClientRect();
  return toFrame(ev.clientX - r.left, ev.clientY - r.top, r.width, r.height, fs.w, fs.h);
}

// ---- remote cursor ----

const CSS_CURSOR = {
  arrow: 'default', busy: 'wait', loading: 'progress', text: 'text', hand: 'pointer', cross: 'crosshair',
  resize: 'move', help: 'help', no: 'not-allowed', hidden: 'none', other: 'default',
};
let pointerInside = false;
let lastSentPoint = null;
let lastMoveAt = 0;

function onCursor(m) {
  if (!Number.isFinite(m.x) || !Number.isFinite(m.y)) return;
  state.cursor = { x: m.x, y: m.y, shape: typeof m.shape === 'string' ? m.shape : (state.cursor?.shape || '') };
  el.stage.style.cursor = CSS_CURSOR[state.cursor.shape] || 'default';
  placeCursor();
}

function placeCursor() {
  const c = state.cursor;
  const fs = frameSize();
  if (!c || !fs) {
    el.cursor.hidden = true;
    return;
  }
  const r = mediaElement().getBoundingClientRect();
  const p = fromFrame(c.x, c.y, r.width, r.height, fs.w, fs.h);
  const outside = c.x < 0 || c.y < 0 || c.x >= fs.w || c.y >= fs.h;
  // While the local pointer drives the device, the local cursor (shaped like
  // the remote one) is where the remote one is going; show the marker only
  // when the pointer is elsewhere or someone else moves the cursor.
  const ownCursor = pointerInside && lastSentPoint && performance.now() - lastMoveAt < 400
    && Math.hypot(lastSentPoint.x - c.x, lastSentPoint.y - c.y) < 24;
  const hide = !p || outside || c.shape === 'hidden' || (pointerInside && ownCursor);
  el.cursor.hidden = hide;
  if (hide) return;
  el.cursor.className = `remote-cursor${c.shape === 'text' ? ' text' : ['busy', 'loading', 'cross', 'resize', 'no'].includes(c.shape) ? ' round' : ''}`;
  el.cursor.style.transform = `translate(${Math.round(p.x)}px, ${Math.round(p.y)}px)`;
}

// ---- input ----

function canSendInput() {
  return session && state.authed && (!state.perm || state.perm.input);
}

function send(ev) {
  if (session?.sendInput(ev)) state.inputsSent++;
}

function releaseHeld() {
  const events = heldInput.releaseAll(lastSentPoint);
  if (session && state.authed) for (const ev of events) send(ev);
}

// Moves are followed on the whole window so that a drag that leaves the view
// goes on (clamped to the picture's edge) until the button is released.
window.addEventListener('mousemove', (ev) => {
  if (!canSendInput()) return;
  if (!el.stage.contains(ev.target) && heldInput.buttons.size === 0) return;
  const p = framePoint(ev);
  if (!p) return;
  if (lastSentPoint && lastSentPoint.x === p.x && lastSentPoint.y === p.y) return;
  lastSentPoint = p;
  lastMoveAt = performance.now();
  send(moveEvent(p));
});

el.stage.addEventListener('mousedown', (ev) => {
  el.stage.focus({ preventScroll: true });
  // Sound that the browser would not start on its own starts with a click.
  if (audioBlocked || (audio.on && el.audio.paused)) playAudio();
  if (!canSendInput()) return;
  const b = mouseButton(ev.button);
  const p = framePoint(ev);
  if (b < 0 || !p) return;
  ev.preventDefault();
  heldInput.buttonDown(b);
  lastSentPoint = p;
  send(buttonEvent(true, b, p));
});

// Button releases are caught on the window, so a drag that ends outside the
// view still releases the button on the device.
window.addEventListener('mouseup', (ev) => {
  const b = mouseButton(ev.button);
  if (b < 0 || !heldInput.buttonUp(b)) return;
  const p = framePoint(ev) || lastSentPoint || { x: 0, y: 0 };
  if (canSendInput()) send(buttonEvent(false, b, p));
});

el.stage.addEventListener('contextmenu', (ev) => ev.preventDefault());
el.stage.addEventListener('mouseenter', () => { pointerInside = true; });
el.stage.addEventListener('mouseleave', () => { pointerInside = false; placeCursor(); });

el.stage.addEventListener('wheel', (ev) => {
  if (!canSendInput()) return;
  const p = framePoint(ev);
  if (!p) return;
  ev.preventDefault();
  const w = wheel.normalise(ev.deltaX, ev.deltaY, ev.deltaMode);
  if (w) send(wheelEvent(w, p));
}, { passive: false });

function onKey(down, ev) {
  if (!canSendInput()) return;
  const code = keyCode(ev);
  if (!code) return;
  if (down && code === 'KeyV' && (ev.ctrlKey || ev.metaKey) && !ev.altKey && state.perm?.clip !== false && !pasteKey) {
    // Left to the browser, so that its paste event brings the clipboard.
    ev.stopPropagation();
    heldInput.keyDown(code);
    pasteKey = { code, timer: setTimeout(flushPasteKey, PASTE_WAIT_MS), upPending: false };
    return;
  }
  ev.preventDefault();
  ev.stopPropagation();
  if (!down && pasteKey && pasteKey.code === code) {
    pasteKey.upPending = true; // released once the press has gone
    return;
  }
  if (down) heldInput.keyDown(code);
  else if (!heldInput.keyUp(code)) return; // its press went elsewhere
  send(keyEvent(down, code));
}

el.stage.addEventListener('keydown', (ev) => onKey(true, ev));
el.stage.addEventListener('keyup', (ev) => onKey(false, ev));
el.stage.addEventListener('blur', releaseHeld);
window.addEventListener('blur', releaseHeld);
document.addEventListener('visibilitychange', () => { if (document.hidden) releaseHeld(); });

// ---- sound ----

// The device's sound arrives on the audio track. Browsers refuse to play it
// before the person has clicked on the page; a click on the picture, 再生する
// or the sound toggle starts it then.
function playAudio() {
  if (!el.audio.srcObject) return;
  session?.resumeAudio(); // sound from the relay plays through an audio context
  const owner = session;
  el.audio.play().then(() => {
    audioBlocked = false;
    if (owner === session) renderAudio();
  }).catch((e) => {
    if (e?.name !== 'NotAllowedError' || owner !== session) return;
    audioBlocked = true;
    renderAudio();
  });
}

function sendAudio(msg) {
  if (!msg || !session || !state.authed) return false;
  if (!session.sendCtrl(msg)) return false;
  audioSent++;
  return true;
}

function onAudioState(m) {
  sendAudio(audio.onState(m));
  if (audio.on && el.audio.paused) playAudio();
  renderAudio();
}

function renderAudio() {
  const v = audio.view();
  el.audioPanel.classList.toggle('off', v.disabled);
  el.audioPanel.title = v.disabled ? v.reason : '';
  el.audioToggle.disabled = v.disabled;
  el.audioToggle.textContent = v.toggle;
  el.audioToggle.setAttribute('aria-pressed', String(v.wanted));
  el.audioSource.disabled = v.disabled;
  el.audioBitrate.disabled = v.disabled;
  el.audioSource.value = audio.want.source;
  const rates = BITRATE_CHOICES.includes(audio.want.bitrate) ? BITRATE_CHOICES : [...BITRATE_CHOICES, audio.want.bitrate].sort((a, b) => a - b);
  if (el.audioBitrate.options.length !== rates.length || [...el.audioBitrate.options].some((o, i) => Number(o.value) !== rates[i])) {
    el.audioBitrate.replaceChildren(...rates.map((r) => new Option(kbpsLabel(r), String(r))));
  }
  el.audioBitrate.value = String(audio.want.bitrate);
  el.audioLine.textContent = v.line;
  el.audioLine.classList.toggle('error', v.error);
  const blocked = !v.disabled && audioBlocked && v.wanted;
  const note = blocked ? 'ブラウザが自動再生を止めています。「再生する」か画面をクリックすると聞こえます。' : v.disabled ? '' : v.reason;
  el.audioNote.textContent = note;
  el.audioNote.hidden = !note;
  el.audioPlay.hidden = !blocked;
  state.sound = {
    available: audio.available, track: audio.track, on: audio.on, cfg: { ...audio.cfg }, error: audio.error,
    pending: audio.pending ? { ...audio.pending } : null, line: v.line, blocked: audioBlocked,
    playing: !!el.audio.srcObject && !el.audio.paused, sent: audioSent,
  };
}

// Off is told to the device, so that it stops capturing and sending; the
// click that switches on is the gesture that lets the browser play.
el.audioToggle.addEventListener('click', () => {
  const on = !audio.view().wanted;
  if (!sendAudio(audio.setOn(on))) return renderAudio();
  if (on) playAudio();
  else el.audio.pause();
  renderAudio();
});
el.audioPlay.addEventListener('click', playAudio);
el.audioSource.addEventListener('change', () => {
  sendAudio(audio.setSource(el.audioSource.value));
  renderAudio();
});
el.audioBitrate.addEventListener('change', () => {
  sendAudio(audio.setBitrate(el.audioBitrate.value));
  renderAudio();
});
el.audio.addEventListener('playing', renderAudio);
el.audio.addEventListener('pause', renderAudio);

// ---- clipboard ----

// Text copied on the device: always into the panel's box, and onto the
// browser's clipboard where the browser allows it (secure page with focus).
async function onDeviceClip(text) {
  state.lastClip = text;
  el.remoteClip.value = text;
  el.remoteClipBox.hidden = false;
  if (!text || state.perm?.clip === false) return;
  if (!window.isSecureContext || !navigator.clipboard?.writeText || !document.hasFocus()) return;
  try {
    await navigator.clipboard.writeText(text);
    state.clipToBrowser++;
  } catch { /* not allowed now; the box has it */ }
}

function sendClip(text) {
  if (!text || !session || !state.authed || state.perm?.clip === false) return false;
  if (!session.sendCtrl(clipMsg(text))) return false;
  state.clipsSent++;
  return true;
}

// Ctrl+V (or Cmd+V) on the view: the browser's paste event brings the local
// clipboard, which goes to the device first; the V press follows a moment
// later, so that the device pastes that text. Without a paste event (nothing
// to paste, or the browser keeps the clipboard to itself) the press goes on
// its own.
let pasteKey = null; // { code, timer, upPending }
const PASTE_WAIT_MS = 300;
const PASTE_SETTLE_MS = 100;

function flushPasteKey() {
  const p = pasteKey;
  if (!p) return;
  pasteKey = null;
  clearTimeout(p.timer);
  if (!canSendInput()) return;
  send(keyEvent(true, p.code));
  if (p.upPending && heldInput.keyUp(p.code)) send(keyEvent(false, p.code));
}

function isTextField(t) {
  return t instanceof HTMLElement && (t.isContentEditable || t.tagName === 'TEXTAREA'
    || (t.tagName === 'INPUT' && !['button', 'checkbox', 'radio', 'submit', 'file', 'range', 'color'].includes(t.type)));
}

// Text pasted on the view or elsewhere on the page (not into a text field,
// which keeps its own paste) goes to the device clipboard.
document.addEventListener('paste', (ev) => {
  if (!session || !state.authed || isTextField(ev.target)) return;
  const text = ev.clipboardData?.getData('text/plain') || '';
  if (text) {
    ev.preventDefault();
    sendClip(text);
  }
  if (pasteKey) {
    clearTimeout(pasteKey.timer);
    pasteKey.timer = setTimeout(flushPasteKey, text ? PASTE_SETTLE_MS : 0);
  }
});

// ---- files panel ----

let filesParent = null; // the parent of the folder shown ('' for the roots)
let renderTimer = null;

function startFiles() {
  const dc = session.fileChannel();
  const max = session.maxMessageSize();
  transfers = new FileTransfers({
    channel: dc,
    uploadChunk: max > CHUNK_HEADER ? Math.min(UPLOAD_CHUNK, max - CHUNK_HEADER) : UPLOAD_CHUNK,
    onEvent: onFilesEvent,
  });
  renderTransfers();
  if (dc && dc.readyState === 'open') listFolder('');
  else el.filesPath.textContent = '通信路を準備しています…';
}

function showFilesMessage(text) {
  state.filesMessage = text;
  el.filesMsg.textContent = text;
  el.filesMsg.hidden = !text;
}

function filesAllowed() {
  return !!transfers && state.perm?.files !== false;
}

function listFolder(path) {
  if (!filesAllowed()) return;
  showFilesMessage('');
  if (!transfers.list(path)) showFilesMessage('ファイルの通信路が開いていません。');
}

// A child of the device folder `dir`, with the folder's own separator.
function joinPath(dir, name) {
  if (!dir) return name;
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return dir.endsWith(sep) ? `${dir}${name}` : `${dir}${sep}${name}`;
}

function onFilesEvent(type, d) {
  switch (type) {
    case 'ls': renderListing(d); break;
    case 'change': scheduleTransfers(); break;
    case 'download': saveDownload(d.transfer, d.blob); scheduleTransfers(); break;
    case 'error': showFilesMessage(d); break;
    default: break;
  }
}

function renderListing(m) {
  const path = typeof m.path === 'string' ? m.path : '';
  if (typeof m.error === 'string' && !Array.isArray(m.entries)) {
    showFilesMessage(errorText(`フォルダを開けませんでした（${path}）`, m.error));
    return;
  }
  const entries = Array.isArray(m.entries) ? m.entries.filter((e) => e && typeof e.name === 'string') : [];
  state.filesPath = path;
  state.filesEntries = entries;
  // A drive root is its own parent: going up from there shows the roots.
  filesParent = path === '' ? null : (typeof m.parent === 'string' && m.parent !== path ? m.parent : '');
  el.filesPath.textContent = path === '' ? '最上位（ドライブとホームフォルダ）' : path;
  el.filesUp.disabled = filesParent === null;
  const items = entries.map((e) => {
    const li = document.createElement('li');
    const full = path === '' ? e.name : joinPath(path, e.name);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `entry ${e.dir ? 'dir' : 'file'}`;
    b.textContent = e.name;
    b.dataset.path = full;
    if (e.mtime > 0) b.title = new Date(e.mtime * 1000).toLocaleString('ja-JP');
    li.append(b);
    if (e.dir) {
      b.addEventListener('click', () => listFolder(full));
    } else {
      b.title = `${b.title ? `${b.title} · ` : ''}クリックでダウンロード`;
      b.addEventListener('click', () => startDownload(full, e.name));
      const size = document.createElement('span');
      size.className = 'size';
      size.textContent = formatBytes(e.size);
      const get = document.createElement('button');
      get.type = 'button';
      get.className = 'get';
      get.textContent = '保存';
      get.title = 'ダウンロード';
      get.dataset.path = full;
      get.addEventListener('click', () => startDownload(full, e.name));
      li.append(size, get);
    }
    return li;
  });
  if (items.length === 0) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = '（空のフォルダ）';
    items.push(li);
  }
  el.filesList.replaceChildren(...items);
  el.filesList.scrollTop = 0;
  setFilesAllowed(state.perm?.files !== false);
}

function startDownload(path, name) {
  if (!filesAllowed()) return;
  showFilesMessage('');
  if (!transfers.download(path, name || baseName(path))) showFilesMessage('ダウンロードを始められませんでした。');
}

function startUploads(files) {
  if (!filesAllowed()) return;
  showFilesMessage('');
  const dir = state.filesPath || ''; // the roots: the device's home folder
  for (const f of files) {
    if (!transfers.upload(f, dir)) {
      showFilesMessage('アップロードを始められませんでした。');
      return;
    }
  }
}

// A finished download goes to the browser's downloads through an <a download>.
function saveDownload(t, blob) {
  const a = document.createElement('a');
  const url = URL.createObjectURL(blob);
  a.href = url;
  a.download = t.name || 'download';
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // The browser holds on to what it is saving; the address itself can go
  // once the download has surely begun.
  setTimeout(() => URL.revokeObjectURL(url), 5 * 60 * 1000);
}

const TRANSFER_STATE = {
  waiting: '開始待ち', active: '転送中', finishing: '確認中', done: '完了', failed: '失敗', cancelled: '中止',
};

// Progress changes come per chunk; the list is redrawn at most ten times a
// second.
function scheduleTransfers() {
  if (renderTimer) return;
  renderTimer = setTimeout(() => {
    renderTimer = null;
    renderTransfers();
  }, 100);
}

// Rows are kept and updated in place: a row rebuilt under the pointer would
// swallow a click on its 中止 button.
const transferRows = new Map(); // id -> { li, bar, what, stop }

function transferRow(t) {
  let row = transferRows.get(t.id);
  if (row) return row;
  const li = document.createElement('li');
  li.dataset.id = String(t.id);
  const name = document.createElement('span');
  name.className = 'name';
  const bar = document.createElement('progress');
  const what = document.createElement('span');
  what.className = 'what';
  const stop = document.createElement('button');
  stop.type = 'button';
  stop.className = 'stop';
  stop.textContent = '中止';
  stop.title = 'この転送を中止する';
  stop.addEventListener('click', () => {
    transfers?.cancel(t.id);
    renderTransfers();
  });
  li.append(name, bar, stop, what);
  row = { li, name, bar, what, stop };
  transferRows.set(t.id, row);
  return row;
}

function renderTransfers() {
  if (!transfers) {
    transferRows.clear();
    el.transfers.replaceChildren();
    return;
  }
  const all = [...transfers.transfers.values()];
  state.transfers = all.map((t) => ({
    id: t.id, kind: t.kind, name: t.name, size: t.size, done: t.done, state: t.state, error: t.error, path: t.path, sha256: t.sha256,
  }));
  // Keep the running ones and the last few that ended.
  const ended = all.filter((t) => t.ended);
  for (const t of ended.slice(0, Math.max(0, ended.length - 8))) transfers.transfers.delete(t.id);
  const shown = [...transfers.transfers.values()].reverse(); // newest first
  for (const [id, row] of transferRows) {
    if (!transfers.transfers.has(id)) {
      row.li.remove();
      transferRows.delete(id);
    }
  }
  shown.forEach((t, i) => {
    const row = transferRow(t);
    row.li.className = t.state;
    row.name.textContent = `${t.kind === 'get' ? '↓' : '↑'} ${t.name}`;
    row.name.title = t.path || t.name;
    row.bar.max = t.size > 0 ? t.size : 1;
    row.bar.value = t.size > 0 ? Math.min(t.done, t.size) : (t.state === 'done' ? 1 : 0);
    const amount = t.size >= 0 ? `${formatBytes(t.done)} / ${formatBytes(t.size)}` : formatBytes(t.done);
    row.what.textContent = t.error ? `${TRANSFER_STATE[t.state]}: ${t.error}` : `${TRANSFER_STATE[t.state]} · ${amount}`;
    row.stop.hidden = !(t.state === 'waiting' || t.state === 'active');
    if (el.transfers.children[i] !== row.li) el.transfers.insertBefore(row.li, el.transfers.children[i] || null);
  });
}

// The files right: without it every control of the panel is greyed out and
// running transfers end.
function setFilesAllowed(on) {
  const was = transfers ? transfers.allowed : true;
  transfers?.setAllowed(on);
  el.filesPanel.classList.toggle('off', !on);
  el.filesPanel.title = on ? '' : '端末の利用者がファイルの転送を止めています';
  for (const b of [el.filesRoots, el.filesRefresh, el.filesUpload, el.fileInput]) b.disabled = !on;
  el.filesUp.disabled = !on || filesParent === null;
  for (const b of el.filesList.querySelectorAll('button')) b.disabled = !on;
  if (!on) showFilesMessage('端末の利用者がファイルの転送を止めています。');
  else if (!was && transfers) listFolder(state.filesPath || '');
  renderTransfers();
}

el.filesUp.addEventListener('click', () => { if (filesParent !== null) listFolder(filesParent); });
el.filesRoots.addEventListener('click', () => listFolder(''));
el.filesRefresh.addEventListener('click', () => listFolder(state.filesPath || ''));
el.filesUpload.addEventListener('click', () => el.fileInput.click());
el.fileInput.addEventListener('change', () => {
  const files = [...el.fileInput.files];
  el.fileInput.value = '';
  startUploads(files);
});
el.filesPanel.addEventListener('dragover', (ev) => {
  if (!filesAllowed() || !ev.dataTransfer?.types?.includes('Files')) return;
  ev.preventDefault();
  ev.dataTransfer.dropEffect = 'copy';
  el.filesPanel.classList.add('dropping');
});
el.filesPanel.addEventListener('dragleave', (ev) => {
  if (!el.filesPanel.contains(ev.relatedTarget)) el.filesPanel.classList.remove('dropping');
});
el.filesPanel.addEventListener('drop', (ev) => {
  el.filesPanel.classList.remove('dropping');
  if (!filesAllowed() || !ev.dataTransfer?.files?.length) return;
  ev.preventDefault();
  startUploads([...ev.dataTransfer.files]);
});

// ---- toolbar and side panel ----

el.monitor.addEventListener('change', () => {
  session?.sendCtrl(selectMsg(el.monitor.value));
  el.stage.focus();
});
el.still.addEventListener('click', () => session?.sendCtrl(stillMsg()));
el.keyframe.addEventListener('click', () => session?.sendCtrl(keyframeMsg()));
el.disconnect.addEventListener('click', () => {
  if (!session) return;
  releaseHeld();
  session.close();
  showMessage('切断しました。', false);
});
el.fullscreen.addEventListener('click', () => {
  if (document.fullscreenElement) document.exitFullscreen?.();
  else el.stage.requestFullscreen?.().then(() => el.stage.focus()).catch(() => {});
});
el.toggleSide.addEventListener('click', () => {
  el.sessionView.classList.toggle('no-side');
  placeCursor();
});

el.qualityForm.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const msg = qualityMsg({ fps: el.qFps.value, scale: el.qScale.value, q: el.qQ.disabled ? '' : el.qQ.value, kbps: el.qKbps.disabled ? '' : el.qKbps.value });
  if (!msg || !session) return;
  session.sendCtrl(msg);
  state.quality = { ...(state.quality || {}), ...msg };
  delete state.quality.t;
  renderQuality();
});

el.sendText.addEventListener('click', () => {
  const text = el.text.value;
  if (text.length > MAX_TEXT) {
    alert(`一度に送れるのは ${MAX_TEXT} 文字までです。`);
    return;
  }
  const ev = textEvent(text);
  if (ev && canSendInput()) send(ev);
});
el.sendClip.addEventListener('click', () => sendClip(el.text.value));
el.getClip.addEventListener('click', () => session?.sendCtrl(clipGetMsg()));
el.copyClip.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(el.remoteClip.value);
  } catch {
    el.remoteClip.select();
    document.execCommand?.('copy');
  }
});

new ResizeObserver(() => placeCursor()).observe(el.stage);
el.video.addEventListener('resize', () => placeCursor());

// ---- connect form ----

el.form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  if (session && !state.authed) {
    // Connected and challenged: the passcode answers the device.
    if (el.passcode.value === '') {
      showMessage('パスコードを入力してください。');
      el.passcode.focus();
      return;
    }
    state.denied = null;
    showMessage('', false);
    session.authenticate(el.passcode.value);
    return;
  }
  connect({ device: el.deviceId.value, passcode: el.passcode.value, vname: el.vname.value, h264: el.useH264.checked, relay: el.useRelay.checked });
});
el.cancel.addEventListener('click', () => {
  if (!session || state.authed) return;
  session.close();
  showMessage('接続を中止しました。', false);
});
el.ask.addEventListener('click', () => {
  if (session && !state.authed) session.ask();
});
el.askCancel.addEventListener('click', () => {
  if (!session || state.authed) return;
  session.close();
  showMessage('許可を求めるのをやめて切断しました。', false);
});
el.refresh.addEventListener('click', loadDevices);

// The device list stays fresh while it is on screen.
setInterval(() => { if (!el.connectView.hidden && !document.hidden) loadDevices(); }, 10000);

window.addEventListener('pagehide', () => session?.close());

// ---- testing hook ----

// The device's UI elements over the picture (elements.js).
const elements = new ElementsPanel(document, {
  button: $('elements'), search: $('element-search'), overlay: $('element-overlay'), note: $('element-note'),
}, {
  sendCtrl: (msg) => !!session?.sendCtrl(msg),
  sendInput: (ev) => send(ev),
  canInput: () => !!canSendInput(),
  media: () => mediaElement(),
  frameSize: () => frameSize(),
});
window.addEventListener('resize', () => elements.render());

window.orvViewer = {
  state,
  elements,
  connect: (opts) => connect(opts || {}),
  // Before admission: ask the person at the PC, or answer with a passcode.
  ask: () => !!session?.ask(),
  authenticate: (passcode) => (session ? session.authenticate(passcode) : Promise.resolve(false)),
  disconnect: () => session?.close(),
  sendCtrl: (msg) => !!session?.sendCtrl(msg),
  // ignorePerm sends even while the device has withdrawn the input right.
  sendInput: (ev, opts) => !!session?.sendInput(ev, opts),
  getStats: async () => (session ? session.stats() : null),
  peerConnection: () => session?.pc || null,
  // The files panel: the transfers as they are now (not throttled).
  transfers: () => (transfers ? [...transfers.transfers.values()].map((t) => ({
    id: t.id, kind: t.kind, name: t.name, size: t.size, done: t.done, state: t.state, error: t.error, path: t.path, sha256: t.sha256,
  })) : []),
  // How the JPEG reassembly fared: frames given up, chunks refused, waiting.
  // The relay's refusals of device frames (short, replayed, not opening).
  relayStats: () => (session?.relay
    ? { refused: { ...(session.relay.cipher?.refused || { short: 0, replay: 0, auth: 0 }) }, early: session.relay.earlyFrames, bytesIn: session.relay.bytesIn,
      audio: session.relayAudio ? { received: session.relayAudio.received, played: session.relayAudio.played, state: session.relayAudio.ctx.state } : null }
    : null),
  chunkStats: () => (session
    ? { dropped: session.assembler.dropped, rejected: session.assembler.rejected, pending: session.assembler.pendingCount() }
    : null),
};

// ---- start ----

(function init() {
  try { el.vname.value = localStorage.getItem('orv.vname') || ''; } catch { /* private mode */ }
  el.vname.placeholder = defaultViewerName(navigator);
  const params = new URLSearchParams(location.search);
  const device = params.get('device');
  const passcode = params.get('passcode');
  if (device) el.deviceId.value = formatDeviceId(normaliseDeviceId(device) || device);
  if (passcode !== null) el.passcode.value = passcode;
  if (params.get('name')) el.vname.value = params.get('name');
  if (params.get('video') === 'jpeg') el.useH264.checked = false;
  if (params.get('relay') === '1') el.useRelay.checked = true;
  if (passcode !== null) {
    // Keep the passcode out of the address bar and the history.
    params.delete('passcode');
    const q = params.toString();
    history.replaceState(null, '', `${location.pathname}${q ? `?${q}` : ''}${location.hash}`);
  }
  state.h264Capable = canReceiveH264();
  if (!state.h264Capable) {
    el.useH264.disabled = true;
    el.useH264.parentElement.append(' （このブラウザは WebRTC で H.264 を受信できません）');
  }
  setPhase('idle');
  loadDevices();
  if (params.get('auto') === '1' && device) {
    connect({ device, passcode: passcode || '', vname: el.vname.value, h264: el.useH264.checked, ask: params.get('ask') === '1', relay: el.useRelay.checked });
  } else if (device) {
    el.passcode.focus();
  } else {
    el.deviceId.focus();
  }
}());
