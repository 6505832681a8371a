'use strict';
// Wires the HTTP API, the static viewer files and the three WebSocket
// endpoints onto one node:http server.

const crypto = require('node:crypto');
const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const log = require('./log');
const { Store } = require('./store');
const { Config } = require('./config');
const { Api } = require('./api');
const { StaticFiles } = require('./static');
const { SignalingHub } = require('./signaling');
const { Relay } = require('./relay');
const { ensureCertificate, downloadPath, handleDownload } = require('./downloads');
const { sendError, peerAddress } = require('./http-util');

const SIGNALING_MAX_PAYLOAD = 1024 * 1024;
const RELAY_MAX_PAYLOAD = 16 * 1024 * 1024;
const HEARTBEAT_MS = 30 * 1000;

function rejectUpgrade(socket, status, message) {
  const body = `${message}\n`;
  try {
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\n` +
      'Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  } catch {
    socket.destroy();
  }
}

function safeEqual(a, b) {
  const ha = crypto.createHash('sha256').update(String(a)).digest();
  const hb = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(ha, hb);
}

// Origin check for the viewer socket: non-browser clients send no Origin; a
// browser page must come from this server unless any origin is allowed.
function originAllowed(req, allowAnyOrigin) {
  const origin = req.headers.origin;
  if (allowAnyOrigin || origin === undefined) return true;
  try {
    return new URL(origin).host === req.headers.host;
  } catch {
    return false;
  }
}

class DevServer {
  constructor(opts) {
    this.host = opts.host || '127.0.0.1';
    this.port = opts.port === undefined ? 8080 : opts.port;
    this.dataDir = path.resolve(opts.dataDir);
    this.allowAnyOrigin = !!opts.allowAnyOrigin;
    this.store = new Store(this.dataDir);
    this.config = new Config(opts.configFile ? path.resolve(opts.configFile) : path.join(this.dataDir, 'config.json'));
    this.static = new StaticFiles(opts.staticDir || path.resolve(__dirname, '../../../web/viewer'));
    this.hub = new SignalingHub({ store: this.store });
    this.heartbeatMs = opts.heartbeatMs || HEARTBEAT_MS;
    this.relay = new Relay({ hub: this.hub, unpairedTimeoutMs: opts.relayWaitMs, maxBytes: opts.relayMaxBytes });
    // An update published on the command line takes the place of the settings file's.
    this.publish = opts.publish || null;
    this.api = new Api({
      store: this.store, config: this.config, isOnline: (id) => this.hub.isOnline(id),
      updateOffer: () => this.updateOffer(),
    });
    // The https listener of update downloads ({ host, port }), with the
    // server's self-signed certificate.
    this.downloadsOpts = opts.downloads || null;
    this.downloads = null;
    this.downloadsBase = '';
    const wsOpts = { noServer: true, perMessageDeflate: false };
    this.wssDevice = new WebSocketServer({ ...wsOpts, maxPayload: SIGNALING_MAX_PAYLOAD });
    this.wssViewer = new WebSocketServer({ ...wsOpts, maxPayload: SIGNALING_MAX_PAYLOAD });
    this.wssRelay = new WebSocketServer({ ...wsOpts, maxPayload: RELAY_MAX_PAYLOAD });
    this.http = http.createServer((req, res) => this.onRequest(req, res));
    this.wire(this.http);
    // Browsers give pages WebCrypto only over https or from localhost, and
    // the viewer needs it to prove the passcode: a viewer on another machine
    // uses this listener. It serves exactly what the plain one serves.
    this.tls = opts.tls || null;  // { host, port, cert, key }
    this.https = this.tls ? https.createServer({ cert: this.tls.cert, key: this.tls.key },
      (req, res) => this.onRequest(req, res)) : null;
    if (this.https) {
      this.wire(this.https);
      this.https.on('tlsClientError', (err, socket) => socket.destroy());
    }
    this.heartbeat = null;
  }

  wire(server) {
    server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    server.on('clientError', (err, socket) => socket.destroy());
  }

  async start() {
    this.store.load();
    this.config.refresh(true);
    const listen = (server, port, host) => new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => {
        server.off('error', reject);
        resolve();
      });
    });
    await listen(this.http, this.port, this.host);
    if (this.https) {
      try {
        await listen(this.https, this.tls.port, this.tls.host);
      } catch (err) {
        this.http.close();
        throw err;
      }
    }
    if (this.downloadsOpts) {
      const { certFile, keyFile } = ensureCertificate(this.dataDir);
      this.downloadsCert = certFile;
      this.downloads = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
        (req, res) => handleDownload(req, res, () => this.updateOffer()));
      this.downloads.on('tlsClientError', (err, socket) => socket.destroy());
      this.downloads.on('clientError', (err, socket) => socket.destroy());
      try {
        await listen(this.downloads, this.downloadsOpts.port, this.downloadsOpts.host);
      } catch (err) {
        this.http.close();
        if (this.https) this.https.close();
        throw err;
      }
      const a = this.downloads.address();
      const host = a.family === 'IPv6' ? `[${a.address}]` : a.address;
      this.downloadsBase = `https://${host === '0.0.0.0' || host === '[::]' ? '127.0.0.1' : host}:${a.port}`;
    }
    this.heartbeat = setInterval(() => this.ping(), this.heartbeatMs);
    this.heartbeat.unref();
    return this.address();
  }

  address() {
    const text = (a, scheme) => `${scheme}://${a.family === 'IPv6' ? `[${a.address}]` : a.address}:${a.port}`;
    const a = this.http.address();
    const out = { port: a.port, url: text(a, 'http') };
    if (this.https) {
      const t = this.https.address();
      out.httpsPort = t.port;
      out.httpsUrl = text(t, 'https');
    }
    if (this.downloads) {
      out.downloadsUrl = this.downloadsBase;
      out.downloadsCert = this.downloadsCert;
    }
    return out;
  }

  // The update on offer (null: none): the published one, else the settings
  // file's; one without its own url is downloaded from this server.
  updateOffer() {
    const u = this.publish || this.config.get().update;
    if (!u) return null;
    if (u.url) return u;
    if (!u.file || !this.downloadsBase) return null;
    return { ...u, url: this.downloadsBase + downloadPath(u) };
  }

  // Pings every socket; one that did not answer the previous ping is cut.
  ping() {
    for (const wss of [this.wssDevice, this.wssViewer, this.wssRelay]) {
      for (const ws of wss.clients) {
        if (ws.alive === false) {
          ws.terminate();
          continue;
        }
        ws.alive = false;
        try {
          ws.ping();
        } catch {
          // closing already
        }
      }
    }
  }

  async stop() {
    clearInterval(this.heartbeat);
    for (const wss of [this.wssDevice, this.wssViewer, this.wssRelay]) {
      for (const ws of wss.clients) ws.terminate();
      wss.close();
    }
    await Promise.all([this.http, this.https, this.downloads].filter(Boolean).map(
      (server) => new Promise((resolve) => server.close(() => resolve()))));
  }

  onRequest(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      sendError(res, 400, 'bad request');
      return;
    }
    res.on('finish', () => {
      if (url.pathname.startsWith('/api/')) {
        log.info(`${req.method} ${url.pathname} ${res.statusCode} (${peerAddress(req)})`);
      }
    });
    if (url.pathname.startsWith('/api/')) {
      this.api.handle(req, res, url);
    } else if (url.pathname.startsWith('/ws/')) {
      sendError(res, 426, 'WebSocket upgrade required');
    } else {
      this.static.handle(req, res, url);
    }
  }

  accept(wss, req, socket, head, onOpen) {
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.alive = true;
      ws.on('pong', () => { ws.alive = true; });
      ws.on('message', () => { ws.alive = true; });
      ws.on('error', (err) => log.info(`websocket ${req.url.split('?')[0]} (${peerAddress(req)}): ${err.message}`));
      onOpen(ws);
    });
  }

  onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      rejectUpgrade(socket, 400, 'bad request');
      return;
    }
    const ip = peerAddress(req);
    const q = url.searchParams;
    switch (url.pathname) {
      case '/ws/device': {
        const id = this.store.deviceForToken(q.get('token') || '');
        if (!id) {
          log.info(`device socket refused from ${ip}: bad token`);
          rejectUpgrade(socket, 401, 'invalid device token');
          return;
        }
        const version = (q.get('version') || '').slice(0, 64);
        this.accept(this.wssDevice, req, socket, head, (ws) => this.hub.addDevice(ws, id, version, ip));
        return;
      }
      case '/ws/viewer': {
        if (!originAllowed(req, this.allowAnyOrigin)) {
          log.info(`viewer socket refused from ${ip}: origin ${log.clip(req.headers.origin, 60)}`);
          rejectUpgrade(socket, 403, 'origin not allowed');
          return;
        }
        this.accept(this.wssViewer, req, socket, head, (ws) => this.hub.addViewer(ws, ip));
        return;
      }
      case '/ws/relay': {
        const sid = q.get('sid') || '';
        const role = q.get('role') || '';
        const token = q.get('token') || '';
        const s = this.hub.sessions.get(sid);
        if (role !== 'host' && role !== 'viewer') {
          rejectUpgrade(socket, 400, 'role must be host or viewer');
          return;
        }
        if (!s || !s.relayRequested) {
          log.info(`relay refused from ${ip}: no relay session ${log.clip(sid, 40)}`);
          rejectUpgrade(socket, 404, 'no such relay session');
          return;
        }
        const ok = role === 'host'
          ? this.store.deviceForToken(token) === s.device
          : safeEqual(token, s.relayToken);
        if (!ok) {
          log.info(`[${sid}] relay refused from ${ip}: bad ${role} token`);
          rejectUpgrade(socket, 401, 'invalid token');
          return;
        }
        this.accept(this.wssRelay, req, socket, head, (ws) => {
          if (this.hub.sessions.get(sid) !== s) {
            ws.close(1008, 'session ended');
            return;
          }
          this.relay.join(ws, sid, role);
        });
        return;
      }
      default:
        rejectUpgrade(socket, 404, 'no such endpoint');
    }
  }
}

module.exports = { DevServer };
