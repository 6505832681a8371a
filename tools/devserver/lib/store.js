'use strict';
// The server's persistent state: its long-term Ed25519 key and the enrolled
// devices, kept in one small JSON file ("devserver.json") in the data folder.
// Device tokens are stored only as SHA-256 digests.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const FILE_NAME = 'devserver.json';
const MAX_NONCES = 64; // enrollment nonces remembered per device against replay
// PKCS#8 wrapping of a raw 32-byte Ed25519 seed.
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

function b64ToUrl(s) {
  return s.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function urlToB64(s) {
  const b = s.replace(/-/g, '+').replace(/_/g, '/');
  return b + '='.repeat((4 - (b.length % 4)) % 4);
}

// Decodes strict standard base64 (with padding); returns null when it is not.
function decodeB64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 ||
      !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
    return null;
  }
  const buf = Buffer.from(text, 'base64');
  return buf.toString('base64') === text ? buf : null;
}

function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function ed25519PublicKey(raw) {
  return crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: b64ToUrl(raw.toString('base64')) },
    format: 'jwk',
  });
}

function verifyEd25519(rawPublicKey, message, signature) {
  try {
    return crypto.verify(null, Buffer.from(message, 'utf8'),
      ed25519PublicKey(rawPublicKey), signature);
  } catch {
    return false;
  }
}

class Store {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.file = path.join(dataDir, FILE_NAME);
    this.devices = new Map(); // id -> device record
    this.byToken = new Map(); // token digest -> id
    this.byPubkey = new Map(); // device public key text -> id
  }

  load() {
    fs.mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    let data = null;
    try {
      data = JSON.parse(fs.readFileSync(this.file, 'utf8'));
    } catch (err) {
      if (err.code !== 'ENOENT') {
        throw new Error(`read ${this.file}: ${err.message}`);
      }
    }
    if (data && data.server_key && typeof data.server_key.seed === 'string') {
      const seed = decodeB64(data.server_key.seed);
      if (!seed || seed.length !== 32) throw new Error(`${this.file}: bad server_key.seed`);
      this.setKey(seed);
    } else {
      this.setKey(crypto.randomBytes(32));
    }
    const devices = (data && data.devices) || {};
    for (const [id, d] of Object.entries(devices)) {
      if (!/^\d{9}$/.test(id) || !d || typeof d !== 'object') continue;
      this.devices.set(id, d);
      if (typeof d.token_sha256 === 'string') this.byToken.set(d.token_sha256, id);
      if (typeof d.pubkey === 'string') this.byPubkey.set(d.pubkey, id);
    }
    this.save();
  }

  setKey(seed) {
    this.seed = seed;
    this.privateKey = crypto.createPrivateKey({
      key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]),
      format: 'der',
      type: 'pkcs8',
    });
    const jwk = crypto.createPublicKey(this.privateKey).export({ format: 'jwk' });
    this.publicKeyB64 = urlToB64(jwk.x);
  }

  // Signs UTF-8 text with the server key; returns standard base64.
  sign(text) {
    return crypto.sign(null, Buffer.from(text, 'utf8'), this.privateKey).toString('base64');
  }

  save() {
    const devices = {};
    for (const [id, d] of this.devices) devices[id] = d;
    const data = {
      server_key: { seed: this.seed.toString('base64'), public: this.publicKeyB64 },
      devices,
    };
    const tmp = `${this.file}.tmp`;
    fs.writeFileSync(tmp, `${JSON.stringify(data, null, 2)}\n`, { mode: 0o600 });
    fs.chmodSync(tmp, 0o600);
    fs.renameSync(tmp, this.file);
  }

  device(id) {
    return this.devices.get(id) || null;
  }

  // Returns the device id a bearer token belongs to, or null.
  deviceForToken(token) {
    if (typeof token !== 'string' || token === '' || token.length > 512) return null;
    return this.byToken.get(sha256Hex(token)) || null;
  }

  newId() {
    for (;;) {
      const id = String(crypto.randomInt(100000000, 1000000000));
      if (!this.devices.has(id)) return id;
    }
  }

  // Enrolls (or re-enrolls) the device owning pubkey and returns
  // { id, token, name }. Throws { replay: true } on a reused nonce.
  enroll({ pubkey, hostname, platform, version, nonce }) {
    let id = this.byPubkey.get(pubkey);
    let dev = id ? this.devices.get(id) : null;
    if (dev && Array.isArray(dev.nonces) && dev.nonces.includes(nonce)) {
      const err = new Error('nonce already used');
      err.replay = true;
      throw err;
    }
    if (!dev) {
      id = this.newId();
      dev = { pubkey, name: hostname || `device-${id}`, created: Math.floor(Date.now() / 1000) };
      this.devices.set(id, dev);
      this.byPubkey.set(pubkey, id);
    }
    if (dev.token_sha256) this.byToken.delete(dev.token_sha256);
    const token = crypto.randomBytes(32).toString('base64url');
    dev.token_sha256 = sha256Hex(token);
    this.byToken.set(dev.token_sha256, id);
    dev.hostname = hostname;
    dev.platform = platform;
    dev.version = version;
    dev.enrolled = Math.floor(Date.now() / 1000);
    dev.nonces = [...(dev.nonces || []), nonce].slice(-MAX_NONCES);
    this.save();
    return { id, token, name: dev.name };
  }

  rename(id, name) {
    const dev = this.devices.get(id);
    if (!dev) return false;
    dev.name = name;
    this.save();
    return true;
  }

  // The agent version a device reports when it connects (after an update it
  // differs from the one it enrolled with).
  recordVersion(id, version) {
    const dev = this.devices.get(id);
    if (!dev || dev.version === version) return;
    dev.version = version;
    this.save();
  }

  recordEula(id, version, hash) {
    const dev = this.devices.get(id);
    if (!dev) return;
    dev.eula_accepted = { version, hash, at: Math.floor(Date.now() / 1000) };
    this.save();
  }

  thumbPath(id) {
    return path.join(this.dataDir, 'thumbs', `${id}.jpg`);
  }

  saveThumb(id, jpeg) {
    const file = this.thumbPath(id);
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    const tmp = `${file}.tmp`;
    fs.writeFileSync(tmp, jpeg, { mode: 0o600 });
    fs.renameSync(tmp, file);
    const dev = this.devices.get(id);
    if (dev) {
      dev.thumb_at = Math.floor(Date.now() / 1000);
      this.save();
    }
  }
}

module.exports = { Store, decodeB64, sha256Hex, verifyEd25519, FILE_NAME };
