'use strict';
// Signaling hub: devices on "/ws/device", viewers on "/ws/viewer", and the
// sessions between them. Every message a viewer sends about a session reaches
// the device with "from" (viewer id), "sid" and "from_ip" set by the server;
// every message a device sends reaches only the viewer of that session.

const crypto = require('node:crypto');
const WebSocket = require('ws');
const log = require('./log');

const MAX_SESSIONS_PER_VIEWER = 32;
const MAX_TYPE = 32;
const MAX_SID = 128;
// Viewer-socket message types that only the server itself sends.
const SERVER_TYPES = new Set(['welcome', 'session', 'pong']);

function newSid() {
  return crypto.randomBytes(12).toString('hex');
}

function newViewerId() {
  return `v-${crypto.randomBytes(6).toString('hex')}`;
}

// A device id as the viewer may type it ("123 456 789", "123-456-789").
function normaliseDeviceId(v) {
  if (typeof v !== 'string') return null;
  const id = v.replace(/[\s-]/g, '');
  return /^\d{9}$/.test(id) ? id : null;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function send(ws, value) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    try {
      ws.send(JSON.stringify(value));
    } catch {
      // a socket closing under us; its close handler tidies up
    }
  }
}

// Parses one text message into a JSON object, or returns null.
function parseMessage(data, isBinary) {
  if (isBinary) return null;
  let v;
  try {
    v = JSON.parse(data.toString('utf8'));
  } catch {
    return null;
  }
  if (!isObject(v) || typeof v.type !== 'string' || v.type === '' || v.type.length > MAX_TYPE) return null;
  return v;
}

class SignalingHub {
  constructor({ store }) {
    this.store = store;
    this.devices = new Map(); // device id -> ws
    this.viewers = new Map(); // viewer id -> { ws, ip, sessions: Set<sid> }
    this.sessions = new Map(); // sid -> session
    this.onSessionEnd = null; // set by the relay to close its sockets
  }

  isOnline(id) {
    const ws = this.devices.get(id);
    return !!ws && ws.readyState === WebSocket.OPEN;
  }

  // ---- devices ----

  addDevice(ws, id, version, ip) {
    const old = this.devices.get(id);
    this.devices.set(id, ws);
    if (old) {
      log.info(`device ${id} reconnected; closing its previous connection`);
      this.endDeviceSessions(id, old, 'device reconnected');
      old.close(4001, 'replaced by a newer connection');
    }
    log.info(`device ${id} online from ${ip} (agent ${log.clip(version || '?', 20)})`);
    if (typeof version === 'string' && /^[0-9A-Za-z._-]{1,64}$/.test(version)) this.store.recordVersion(id, version);
    ws.on('message', (data, isBinary) => this.fromDevice(ws, id, data, isBinary));
    ws.on('close', () => {
      if (this.devices.get(id) !== ws) return;
      this.devices.delete(id);
      log.info(`device ${id} offline`);
      this.endDeviceSessions(id, ws, 'device disconnected');
    });
    send(ws, { type: 'hello', id });
  }

  endDeviceSessions(id, ws, reason) {
    for (const s of [...this.sessions.values()]) {
      if (s.device !== id || s.deviceWs !== ws) continue;
      const v = this.viewers.get(s.viewer);
      if (v) send(v.ws, { type: 'bye', from: id, sid: s.sid, error: reason });
      this.endSession(s.sid, reason);
    }
  }

  fromDevice(ws, id, data, isBinary) {
    const msg = parseMessage(data, isBinary);
    if (!msg) {
      log.info(`device ${id}: dropped a malformed message`);
      return;
    }
    const s = typeof msg.sid === 'string' ? this.sessions.get(msg.sid) : undefined;
    if (!s || s.device !== id || s.deviceWs !== ws || msg.to !== s.viewer) {
      log.info(`device ${id}: dropped "${log.clip(msg.type, MAX_TYPE)}" for an unknown session or viewer`);
      const out = { type: 'error' };
      if (typeof msg.sid === 'string' && msg.sid.length <= MAX_SID) out.sid = msg.sid;
      out.error = 'no such session for this device and viewer';
      send(ws, out);
      return;
    }
    if (SERVER_TYPES.has(msg.type)) {
      log.info(`device ${id}: dropped "${msg.type}", a type only the server sends`);
      return;
    }
    const v = this.viewers.get(s.viewer);
    const out = { type: msg.type, from: id, sid: s.sid };
    if (msg.payload !== undefined) out.payload = msg.payload;
    if (typeof msg.error === 'string') out.error = msg.error;
    if (v) send(v.ws, out);
    if (msg.type === 'bye') this.endSession(s.sid, 'device said bye');
  }

  // ---- viewers ----

  addViewer(ws, ip) {
    const id = newViewerId();
    const viewer = { ws, ip, sessions: new Set() };
    this.viewers.set(id, viewer);
    log.info(`viewer ${id} connected from ${ip}`);
    ws.on('message', (data, isBinary) => {
      try {
        this.fromViewer(id, viewer, data, isBinary);
      } catch (err) {
        log.info(`viewer ${id}: ${err.stack || err}`);
        this.viewerError(viewer, 'internal', 'internal error');
      }
    });
    ws.on('close', () => {
      this.viewers.delete(id);
      for (const sid of [...viewer.sessions]) {
        const s = this.sessions.get(sid);
        if (s) send(s.deviceWs, this.toDevice('bye', s, viewer));
        this.endSession(sid, 'viewer left');
      }
      log.info(`viewer ${id} disconnected`);
    });
    send(ws, { type: 'welcome', id });
  }

  viewerError(viewer, code, error, extra = {}) {
    send(viewer.ws, { type: 'error', code, error, ...extra });
  }

  // The message a device receives about a session, in the envelope's order.
  toDevice(type, s, viewer, payload) {
    const out = { type, from: s.viewer, sid: s.sid };
    if (payload !== undefined) out.payload = payload;
    out.from_ip = viewer.ip;
    return out;
  }

  // Finds the online device a viewer names, or tells the viewer why not.
  targetDevice(viewer, msg) {
    const id = normaliseDeviceId(msg.to);
    if (!id) {
      this.viewerError(viewer, 'bad_message', `"${msg.type}" needs "to": a 9-digit device id`);
      return null;
    }
    if (!this.store.device(id)) {
      this.viewerError(viewer, 'unknown_device', `device ${id} is not known to this server`, { device: id });
      return null;
    }
    const ws = this.devices.get(id);
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      this.viewerError(viewer, 'device_offline', `device ${id} is offline`, { device: id });
      return null;
    }
    return { id, ws };
  }

  ownSession(viewerId, viewer, msg) {
    const s = typeof msg.sid === 'string' && msg.sid.length <= MAX_SID ? this.sessions.get(msg.sid) : undefined;
    if (!s || s.viewer !== viewerId) {
      this.viewerError(viewer, 'unknown_session', `"${msg.type}" for an unknown session`,
        typeof msg.sid === 'string' && msg.sid.length <= MAX_SID ? { sid: msg.sid } : {});
      return null;
    }
    return s;
  }

  newSession(viewerId, viewer, device, relay) {
    if (viewer.sessions.size >= MAX_SESSIONS_PER_VIEWER) {
      this.viewerError(viewer, 'too_many_sessions', `at most ${MAX_SESSIONS_PER_VIEWER} open sessions per viewer`);
      return null;
    }
    const s = {
      sid: newSid(),
      device: device.id,
      deviceWs: device.ws,
      viewer: viewerId,
      relayToken: crypto.randomBytes(24).toString('base64url'),
      relayRequested: relay,
    };
    this.sessions.set(s.sid, s);
    viewer.sessions.add(s.sid);
    return s;
  }

  sessionNotice(viewer, s) {
    const dev = this.store.device(s.device);
    send(viewer.ws, {
      type: 'session',
      sid: s.sid,
      device: s.device,
      name: (dev && dev.name) || '',
      relay: s.relayRequested,
      relay_token: s.relayToken,
    });
  }

  fromViewer(id, viewer, data, isBinary) {
    const msg = parseMessage(data, isBinary);
    if (!msg) {
      this.viewerError(viewer, 'bad_message', 'messages must be JSON objects with a "type" text');
      return;
    }
    if (msg.payload !== undefined && !isObject(msg.payload)) {
      this.viewerError(viewer, 'bad_message', '"payload" must be a JSON object');
      return;
    }
    switch (msg.type) {
      case 'connect': {
        if (!msg.payload || typeof msg.payload.sdp !== 'string' || msg.payload.sdp === '') {
          this.viewerError(viewer, 'bad_message', '"connect" needs "payload": {"sdp": offer}');
          return;
        }
        const device = this.targetDevice(viewer, msg);
        if (!device) return;
        const s = this.newSession(id, viewer, device, false);
        if (!s) return;
        log.info(`[${s.sid}] viewer ${id} -> device ${device.id} (connect)`);
        this.sessionNotice(viewer, s);
        send(device.ws, this.toDevice('connect', s, viewer, msg.payload));
        return;
      }
      case 'relay': {
        let s;
        if (msg.sid !== undefined) {
          // Falling back from WebRTC to the relay keeps the session id.
          s = this.ownSession(id, viewer, msg);
          if (!s) return;
          if (!this.isOnline(s.device) || this.devices.get(s.device) !== s.deviceWs) {
            this.viewerError(viewer, 'device_offline', `device ${s.device} is offline`, { device: s.device, sid: s.sid });
            return;
          }
          s.relayRequested = true;
        } else {
          const device = this.targetDevice(viewer, msg);
          if (!device) return;
          s = this.newSession(id, viewer, device, true);
          if (!s) return;
        }
        log.info(`[${s.sid}] viewer ${id} -> device ${s.device} (relay)`);
        this.sessionNotice(viewer, s);
        send(s.deviceWs, this.toDevice('relay', s, viewer, msg.payload));
        return;
      }
      case 'ice': {
        const s = this.ownSession(id, viewer, msg);
        if (!s) return;
        if (!msg.payload) {
          this.viewerError(viewer, 'bad_message', '"ice" needs "payload": one ICE candidate', { sid: s.sid });
          return;
        }
        send(s.deviceWs, this.toDevice('ice', s, viewer, msg.payload));
        return;
      }
      case 'bye': {
        const s = this.ownSession(id, viewer, msg);
        if (!s) return;
        send(s.deviceWs, this.toDevice('bye', s, viewer));
        this.endSession(s.sid, 'viewer said bye');
        return;
      }
      case 'ping':
        send(viewer.ws, { type: 'pong' });
        return;
      default:
        this.viewerError(viewer, 'bad_message', `unknown message type "${log.clip(msg.type, MAX_TYPE)}"`);
    }
  }

  endSession(sid, reason) {
    const s = this.sessions.get(sid);
    if (!s) return;
    this.sessions.delete(sid);
    const v = this.viewers.get(s.viewer);
    if (v) v.sessions.delete(sid);
    log.info(`[${sid}] ended (${reason})`);
    if (this.onSessionEnd) this.onSessionEnd(s);
  }
}

module.exports = { SignalingHub, normaliseDeviceId, parseMessage };
