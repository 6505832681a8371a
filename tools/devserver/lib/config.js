'use strict';
// Optional settings file (by default "config.json" in the data folder): TURN
// credentials, terms of use, thumbnails and the update offer. The file is
// read again whenever it changes, so terms or updates can be published while
// the server runs. A broken file at start-up is fatal; a broken file later is
// logged and the previous settings stay in force.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const log = require('./log');

const DEFAULTS = Object.freeze({
  turn: { urls: [], username: '', credential: '', secret: '', ttl: 86400 },
  eula: null,
  thumbnails: true,
  update: null,
});

function fail(msg) {
  throw new Error(msg);
}

function str(v, name, { optional = false, max = 4096 } = {}) {
  if (v === undefined || v === null) {
    if (optional) return '';
    fail(`${name} is required`);
  }
  if (typeof v !== 'string') fail(`${name} must be a string`);
  if (v.length > max) fail(`${name} is too long`);
  return v;
}

function parseTurn(t) {
  if (t === undefined || t === null) return { ...DEFAULTS.turn };
  if (typeof t !== 'object' || Array.isArray(t)) fail('turn must be an object');
  let urls = t.urls === undefined ? [] : t.urls;
  if (typeof urls === 'string') urls = [urls];
  if (!Array.isArray(urls) || urls.some((u) => typeof u !== 'string' || u === '')) {
    fail('turn.urls must be a list of texts');
  }
  const ttl = t.ttl === undefined ? 86400 : t.ttl;
  if (!Number.isInteger(ttl) || ttl < 60) fail('turn.ttl must be an integer >= 60');
  return {
    urls,
    username: str(t.username, 'turn.username', { optional: true }),
    credential: str(t.credential, 'turn.credential', { optional: true }),
    secret: str(t.secret, 'turn.secret', { optional: true }),
    ttl,
  };
}

function parseEula(e, baseDir) {
  if (e === undefined || e === null) return null;
  if (typeof e !== 'object' || Array.isArray(e)) fail('eula must be an object');
  const version = str(e.version, 'eula.version', { max: 64 });
  if (version === '') fail('eula.version must not be empty');
  let body;
  if (e.body_file !== undefined) {
    const file = path.resolve(baseDir, str(e.body_file, 'eula.body_file'));
    try {
      body = fs.readFileSync(file, 'utf8');
    } catch (err) {
      fail(`eula.body_file: ${err.message}`);
    }
  } else {
    body = str(e.body, 'eula.body', { max: 512 * 1024 });
  }
  const hash = crypto.createHash('sha256').update(body, 'utf8').digest('hex');
  return { version, hash, body };
}

function parseUpdate(u, baseDir) {
  if (u === undefined || u === null) return null;
  if (typeof u !== 'object' || Array.isArray(u)) fail('update must be an object');
  const version = str(u.version, 'update.version', { max: 64 });
  if (version === '' || version.includes('|')) fail('update.version must be a non-empty text without "|"');
  const platform = str(u.platform, 'update.platform', { optional: true, max: 32 }) || 'windows';
  if (platform.includes('|')) fail('update.platform must not contain "|"');
  // Without a url the server's own https download listener serves the file.
  const url = str(u.url, 'update.url', { optional: u.file !== undefined, max: 2048 });
  let sha256 = str(u.sha256, 'update.sha256', { optional: true, max: 64 });
  let file = '';
  if (u.file !== undefined) {
    file = path.resolve(baseDir, str(u.file, 'update.file'));
    try {
      sha256 = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
    } catch (err) {
      fail(`update.file: ${err.message}`);
    }
  }
  if (!/^[0-9a-fA-F]{64}$/.test(sha256)) fail('update.sha256 must be 64 hexadecimal digits (or give update.file)');
  return {
    platform,
    version,
    url,
    file,
    sha256: sha256.toLowerCase(),
    notes: str(u.notes, 'update.notes', { optional: true, max: 64 * 1024 }),
  };
}

function parseConfig(text, baseDir) {
  let raw;
  try {
    raw = JSON.parse(text);
  } catch (err) {
    fail(`not JSON: ${err.message}`);
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) fail('must be a JSON object');
  if (raw.thumbnails !== undefined && typeof raw.thumbnails !== 'boolean') {
    fail('thumbnails must be true or false');
  }
  return {
    turn: parseTurn(raw.turn),
    eula: parseEula(raw.eula, baseDir),
    thumbnails: raw.thumbnails === undefined ? true : raw.thumbnails,
    update: parseUpdate(raw.update, baseDir),
  };
}

class Config {
  constructor(file) {
    this.file = file;
    this.mtime = -1;
    this.size = -1;
    this.ino = -1;
    this.current = { ...DEFAULTS };
  }

  // Reads the file when it changed. Throws when strict and the file is bad.
  refresh(strict = false) {
    let st;
    try {
      st = fs.statSync(this.file);
    } catch (err) {
      if (err.code !== 'ENOENT') {
        if (strict) throw new Error(`config ${this.file}: ${err.message}`);
        return this.current;
      }
      if (this.mtime !== 0) {
        if (this.mtime > 0) log.info(`config ${this.file} removed; using defaults`);
        this.current = { ...DEFAULTS };
        this.mtime = 0;
      }
      return this.current;
    }
    if (st.mtimeMs === this.mtime && st.size === this.size && st.ino === this.ino) return this.current;
    this.mtime = st.mtimeMs;
    this.size = st.size;
    this.ino = st.ino;
    try {
      this.current = parseConfig(fs.readFileSync(this.file, 'utf8'), path.dirname(this.file));
      log.info(`config loaded from ${this.file}` +
        ` (terms ${this.current.eula ? this.current.eula.version : 'none'},` +
        ` update ${this.current.update ? this.current.update.version : 'off'},` +
        ` turn urls ${this.current.turn.urls.length})`);
    } catch (err) {
      if (strict) throw new Error(`config ${this.file}: ${err.message}`);
      log.info(`config ${this.file}: ${err.message}; keeping previous settings`);
    }
    return this.current;
  }

  get() {
    return this.refresh(false);
  }
}

module.exports = { Config, parseConfig };
