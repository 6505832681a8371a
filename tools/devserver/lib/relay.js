'use strict';
// Relay pairing on "/ws/relay": the host (role=host, device token) and the
// viewer (role=viewer, the session's relay token) of one session id are
// joined; once both are there each gets a text containing "relay_ready", and
// from then on every message passes unchanged (text stays text, binary stays
// binary) to the other side. Messages sent before pairing are dropped. When
// one side leaves, the other is closed. Each side may send at most
// `maxBytes` in all (a metered relay); past that both sides are closed.

const WebSocket = require('ws');
const log = require('./log');

const HIGH_WATER = 4 * 1024 * 1024; // pause the sender above this backlog
const LOW_WATER = 1024 * 1024;
const UNPAIRED_TIMEOUT_MS = 120 * 1000;

class Relay {
  constructor({ hub, unpairedTimeoutMs = UNPAIRED_TIMEOUT_MS, maxBytes = Infinity }) {
    this.hub = hub;
    this.pairs = new Map(); // sid -> { host, viewer, ready, timer, sent: { host, viewer } }
    this.unpairedTimeoutMs = unpairedTimeoutMs || UNPAIRED_TIMEOUT_MS;
    this.maxBytes = maxBytes > 0 ? maxBytes : Infinity;
    hub.onSessionEnd = (s) => this.closeSid(s.sid, 1000, 'session ended');
  }

  pair(sid) {
    let p = this.pairs.get(sid);
    if (!p) {
      p = { host: null, viewer: null, ready: false, timer: null, sent: { host: 0, viewer: 0 } };
      this.pairs.set(sid, p);
    }
    return p;
  }

  join(ws, sid, role) {
    const p = this.pair(sid);
    const old = p[role];
    if (old) {
      log.info(`[${sid}] relay: new ${role} replaces the previous one`);
      p[role] = null;
      p.ready = false;
      old.close(4002, 'replaced');
    }
    p[role] = ws;
    p.sent[role] = 0;
    log.info(`[${sid}] relay: ${role} joined`);
    ws.on('message', (data, isBinary) => this.forward(sid, role, data, isBinary));
    ws.on('close', () => this.leave(sid, role, ws));
    if (p.host && p.viewer) {
      clearTimeout(p.timer);
      p.timer = null;
      p.ready = true;
      const notice = JSON.stringify({ type: 'relay_ready', sid });
      p.host.send(notice);
      p.viewer.send(notice);
      log.info(`[${sid}] relay: paired`);
    } else if (!p.timer) {
      p.timer = setTimeout(() => {
        log.info(`[${sid}] relay: no partner arrived; closing`);
        this.closeSid(sid, 4008, 'partner did not arrive');
      }, this.unpairedTimeoutMs);
      p.timer.unref();
    }
  }

  forward(sid, role, data, isBinary) {
    const p = this.pairs.get(sid);
    if (!p || !p.ready || p[role] === null) return;
    const src = p[role];
    const dst = role === 'host' ? p.viewer : p.host;
    if (!dst || dst.readyState !== WebSocket.OPEN) return;
    p.sent[role] += data.length;
    if (p.sent[role] > this.maxBytes) {
      log.info(`[${sid}] relay: the ${role} sent more than ${this.maxBytes} bytes; closing`);
      this.closeSid(sid, 4009, 'relay byte limit');
      return;
    }
    dst.send(data, { binary: isBinary }, () => {
      if (src.isPaused && dst.bufferedAmount < LOW_WATER) src.resume();
    });
    if (dst.bufferedAmount > HIGH_WATER && !src.isPaused) src.pause();
  }

  leave(sid, role, ws) {
    const p = this.pairs.get(sid);
    if (!p || p[role] !== ws) return;
    p[role] = null;
    p.ready = false;
    log.info(`[${sid}] relay: ${role} left`);
    const other = role === 'host' ? p.viewer : p.host;
    if (other) {
      other.close(1000, 'peer left');
    } else {
      clearTimeout(p.timer);
      this.pairs.delete(sid);
    }
  }

  closeSid(sid, code, reason) {
    const p = this.pairs.get(sid);
    if (!p) return;
    clearTimeout(p.timer);
    this.pairs.delete(sid);
    for (const ws of [p.host, p.viewer]) {
      if (ws) ws.close(code, reason);
    }
  }
}

module.exports = { Relay };
