'use strict';
// HTTP JSON API under /api/v1/: the agent's calls (server information,
// enrollment, rename, TURN credentials, terms of use, thumbnails, update
// check) and the viewer page's device list and thumbnails.

const crypto = require('node:crypto');
const fs = require('node:fs');
const log = require('./log');
const { decodeB64, verifyEd25519 } = require('./store');
const {
  HttpError, sendJson, sendError, readBody, readJsonObject, bearerToken,
} = require('./http-util');

const MAX_THUMB = 65536;
const NONCE_RE = /^[0-9a-f]{32}$/;
const ENROLL_NONCE_RE = /^[0-9a-fA-F]{32}$/;
const PLATFORM_RE = /^[A-Za-z0-9_.-]{1,32}$/;

function decodePart(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    throw new HttpError(400, 'bad escape in path');
  }
}

function hasControlChars(s) {
  return /[\x00-\x1f\x7f]/.test(s);
}

// Compares dotted version texts numerically ("0.3.10" > "0.3.9"); texts that
// are not dotted numbers compare as plain strings.
function compareVersions(a, b) {
  const re = /^\d+(\.\d+)*$/;
  if (!re.test(a) || !re.test(b)) return a === b ? 0 : (a < b ? -1 : 1);
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

class Api {
  constructor({ store, config, isOnline, updateOffer }) {
    this.updateOffer = updateOffer || (() => config.get().update);
    this.store = store;
    this.config = config;
    this.isOnline = isOnline;
  }

  // Handles a request under /api/; returns a promise.
  async handle(req, res, url) {
    try {
      await this.route(req, res, url);
    } catch (err) {
      if (err instanceof HttpError) {
        sendError(res, err.status, err.message);
      } else if (req.destroyed || err.code === 'ECONNRESET') {
        // the client went away mid-request; nothing to answer
      } else {
        log.info(`api ${req.method} ${url.pathname}: ${err.stack || err}`);
        sendError(res, 500, 'internal error');
      }
    }
  }

  async route(req, res, url) {
    const p = url.pathname;
    const m = req.method;
    const allow = (method) => {
      if (m !== method && !(method === 'GET' && m === 'HEAD')) {
        res.setHeader('Allow', method);
        throw new HttpError(405, `use ${method}`);
      }
    };
    if (p === '/api/v1/server-info') { allow('GET'); return this.serverInfo(req, res, url); }
    if (p === '/api/v1/enroll') { allow('POST'); return this.enroll(req, res); }
    if (p === '/api/v1/turn-credentials') { allow('POST'); return this.turn(req, res); }
    if (p === '/api/v1/eula') { allow('GET'); return this.eula(req, res); }
    if (p === '/api/v1/eula/accept') { allow('POST'); return this.eulaAccept(req, res); }
    if (p === '/api/v1/thumb') { allow('POST'); return this.thumbUpload(req, res); }
    if (p === '/api/v1/update') { allow('GET'); return this.update(req, res, url); }
    if (p === '/api/v1/devices') { allow('GET'); return this.listDevices(req, res); }
    let mm = /^\/api\/v1\/devices\/([^/]+)$/.exec(p);
    if (mm) { allow('PUT'); return this.rename(req, res, decodePart(mm[1])); }
    mm = /^\/api\/v1\/devices\/([^/]+)\/thumb$/.exec(p);
    if (mm) { allow('GET'); return this.thumbGet(req, res, decodePart(mm[1])); }
    throw new HttpError(404, 'not found');
  }

  authDevice(req) {
    const id = this.store.deviceForToken(bearerToken(req));
    if (!id) throw new HttpError(401, 'invalid or missing device token');
    return id;
  }

  serverInfo(req, res, url) {
    // Only signs the agent's own nonce form (32 lower-case hex digits), so
    // this endpoint can never be used to obtain a signature over any other
    // text, such as an update manifest's signed message.
    const nonce = url.searchParams.get('nonce') || '';
    if (!NONCE_RE.test(nonce)) {
      throw new HttpError(400, 'nonce must be 32 lower-case hexadecimal digits');
    }
    sendJson(res, 200, { pubkey: this.store.publicKeyB64, sig: this.store.sign(nonce) });
  }

  async enroll(req, res) {
    const body = await readJsonObject(req);
    const fields = ['eula_hash', 'eula_version', 'hostname', 'nonce', 'platform', 'pubkey', 'sig', 'version'];
    for (const f of fields) {
      if (typeof body[f] !== 'string') throw new HttpError(400, `field "${f}" must be a text`);
    }
    const { pubkey, sig, nonce, platform, hostname, version } = body;
    const rawKey = decodeB64(pubkey);
    if (!rawKey || rawKey.length !== 32) throw new HttpError(400, 'pubkey must be 32 bytes in base64');
    const rawSig = decodeB64(sig);
    if (!rawSig || rawSig.length !== 64) throw new HttpError(400, 'sig must be 64 bytes in base64');
    if (!ENROLL_NONCE_RE.test(nonce)) throw new HttpError(400, 'nonce must be 32 hexadecimal digits');
    if (!PLATFORM_RE.test(platform)) throw new HttpError(400, 'bad platform');
    if (hostname.length > 255 || hasControlChars(hostname)) throw new HttpError(400, 'bad hostname');
    if (version.length > 64 || hasControlChars(version)) throw new HttpError(400, 'bad version');
    if (body.eula_version.length > 64 || body.eula_hash.length > 128) throw new HttpError(400, 'bad terms fields');

    const message = `${pubkey}|${platform}|${hostname}|${nonce}`;
    if (!verifyEd25519(rawKey, message, rawSig)) {
      log.info(`enroll refused: bad signature (host ${log.clip(hostname, 40)})`);
      throw new HttpError(401, 'invalid signature');
    }

    const terms = this.config.get().eula;
    if (terms && (body.eula_version !== terms.version || body.eula_hash !== terms.hash)) {
      log.info(`enroll refused: terms ${terms.version} not accepted (host ${log.clip(hostname, 40)})`);
      sendJson(res, 403, { error: 'eula-not-accepted', version: terms.version, hash: terms.hash });
      return;
    }

    let result;
    try {
      result = this.store.enroll({ pubkey, hostname, platform, version, nonce });
    } catch (err) {
      if (err.replay) throw new HttpError(401, 'nonce already used');
      throw err;
    }
    if (terms) this.store.recordEula(result.id, terms.version, terms.hash);
    log.info(`enrolled ${result.id} (${log.clip(hostname, 40)}, ${platform} ${log.clip(version, 20)})`);
    sendJson(res, 200, result);
  }

  async rename(req, res, id) {
    const caller = this.authDevice(req);
    if (caller !== id) throw new HttpError(403, 'token does not belong to this device');
    const body = await readJsonObject(req);
    if (typeof body.name !== 'string') throw new HttpError(400, 'field "name" must be a text');
    const name = body.name.trim();
    if (name === '' || [...name].length > 64 || hasControlChars(name)) {
      throw new HttpError(400, 'name must be 1 to 64 characters without control characters');
    }
    this.store.rename(id, name);
    log.info(`device ${id} renamed to ${log.clip(name, 64)}`);
    sendJson(res, 200, { id, name });
  }

  async turn(req, res) {
    const id = this.authDevice(req);
    await readBody(req, 64 * 1024);
    const t = this.config.get().turn;
    let { username, credential } = t;
    if (t.secret) {
      // Time-limited credentials in the usual TURN REST form: the user name
      // is "expiry:device" and the password its HMAC-SHA-1 under the secret.
      username = `${Math.floor(Date.now() / 1000) + t.ttl}:${id}`;
      credential = crypto.createHmac('sha1', t.secret).update(username).digest('base64');
    }
    sendJson(res, 200, { urls: [...t.urls], username, credential, ttl: t.ttl });
  }

  eula(req, res) {
    const terms = this.config.get().eula;
    if (!terms) throw new HttpError(404, 'no terms of use');
    sendJson(res, 200, { version: terms.version, hash: terms.hash, body: terms.body });
  }

  async eulaAccept(req, res) {
    const id = this.authDevice(req);
    const body = await readJsonObject(req);
    if (typeof body.version !== 'string' || typeof body.hash !== 'string') {
      throw new HttpError(400, 'fields "version" and "hash" must be texts');
    }
    const terms = this.config.get().eula;
    if (!terms) throw new HttpError(404, 'no terms of use');
    if (body.version !== terms.version || body.hash !== terms.hash) {
      throw new HttpError(409, 'these are not the current terms');
    }
    this.store.recordEula(id, terms.version, terms.hash);
    log.info(`device ${id} accepted terms ${terms.version}`);
    sendJson(res, 200, { ok: true });
  }

  async thumbUpload(req, res) {
    const id = this.authDevice(req);
    if (!this.config.get().thumbnails) {
      req.resume();
      throw new HttpError(404, 'thumbnails are not taken');
    }
    const jpeg = await readBody(req, MAX_THUMB);
    if (jpeg.length < 3 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8 || jpeg[2] !== 0xff) {
      throw new HttpError(400, 'body is not a JPEG picture');
    }
    this.store.saveThumb(id, jpeg);
    sendJson(res, 200, { ok: true });
  }

  thumbGet(req, res, id) {
    if (!/^\d{9}$/.test(id) || !this.store.device(id)) throw new HttpError(404, 'unknown device');
    let jpeg;
    try {
      jpeg = fs.readFileSync(this.store.thumbPath(id));
    } catch {
      throw new HttpError(404, 'no thumbnail');
    }
    res.writeHead(200, {
      'Content-Type': 'image/jpeg',
      'Content-Length': jpeg.length,
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : jpeg);
  }

  update(req, res, url) {
    const platform = url.searchParams.get('platform') || '';
    const version = url.searchParams.get('version') || '';
    const u = this.updateOffer();
    if (!u || !u.url || platform !== u.platform || compareVersions(u.version, version) <= 0) {
      sendJson(res, 200, { update: false });
      return;
    }
    const sig = this.store.sign(`${u.platform}|${u.version}|${u.sha256.toLowerCase()}`);
    sendJson(res, 200, {
      update: true, version: u.version, url: u.url, sha256: u.sha256, notes: u.notes, sig,
    });
  }

  listDevices(req, res) {
    const devices = [];
    for (const [id, d] of this.store.devices) {
      devices.push({
        id,
        name: d.name || '',
        online: this.isOnline(id),
        platform: d.platform || '',
        version: d.version || '',
        thumb: typeof d.thumb_at === 'number',
        // When the thumbnail last changed: a viewer page asks again after it did.
        thumb_at: typeof d.thumb_at === 'number' ? d.thumb_at : 0,
      });
    }
    devices.sort((a, b) => (b.online - a.online) || a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
    sendJson(res, 200, { devices });
  }
}

module.exports = { Api, compareVersions };
