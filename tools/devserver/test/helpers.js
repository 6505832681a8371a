'use strict';
// Test support: starts the server as a child process on a free port in a
// fresh data folder, plays an agent (Ed25519 device key, enrollment) and
// reads WebSocket messages with time-outs.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const SERVER = path.join(__dirname, '..', 'server.js');
const WAIT_MS = 10000;

async function startServer({ config, staticDir, args = [] } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-devserver-test-'));
  if (config !== undefined) writeConfig(dataDir, config);
  const argv = [SERVER, '--port', '0', '--data', dataDir, ...args];
  if (staticDir) argv.push('--static', staticDir);
  const proc = spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${out}${err}`)), WAIT_MS);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /devserver listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${out}${err}`));
    });
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    url,
    wsUrl: url.replace(/^http:/, 'ws:'),
    dataDir,
    proc,
    output: () => out + err,
    // True while the process is still running (it must never crash).
    alive: () => proc.exitCode === null && proc.signalCode === null,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

function writeConfig(dataDir, config) {
  const file = path.join(dataDir, 'config.json');
  const tmp = `${file}.tmp`;
  fs.writeFileSync(tmp, typeof config === 'string' ? config : JSON.stringify(config));
  fs.renameSync(tmp, file);
}

function b64url(b64) {
  return b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function rawPublicKey(keyObject) {
  const jwk = keyObject.export({ format: 'jwk' });
  return Buffer.from(jwk.x, 'base64url');
}

function publicKeyFromRaw(raw) {
  return crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: b64url(raw.toString('base64')) },
    format: 'jwk',
  });
}

function newDeviceKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  return { privateKey, pubkey: rawPublicKey(publicKey).toString('base64') };
}

function nonce() {
  return crypto.randomBytes(16).toString('hex');
}

// The enrollment request exactly as the agent builds it.
function enrollRequest(key, { hostname = 'test-pc', eulaVersion = '', eulaHash = '', n = nonce() } = {}) {
  const message = `${key.pubkey}|windows|${hostname}|${n}`;
  const sig = crypto.sign(null, Buffer.from(message), key.privateKey).toString('base64');
  return {
    eula_hash: eulaHash,
    eula_version: eulaVersion,
    hostname,
    nonce: n,
    platform: 'windows',
    pubkey: key.pubkey,
    sig,
    version: '0.3.16',
  };
}

async function postJson(url, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(url, {
    method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: res.status, text, json };
}

async function enroll(server, opts = {}) {
  const key = opts.key || newDeviceKey();
  const r = await postJson(`${server.url}/api/v1/enroll`, enrollRequest(key, opts));
  if (r.status !== 200) throw new Error(`enroll: ${r.status} ${r.text}`);
  return { key, id: r.json.id, token: r.json.token, name: r.json.name };
}

// A WebSocket with a message queue: next(pred) waits for the next message
// (JSON-decoded when text) that matches pred.
class Client {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: String(reason) })));
    ws.on('message', (data, isBinary) => {
      let msg;
      if (isBinary) {
        msg = { binary: Buffer.from(data) };
      } else {
        const text = data.toString('utf8');
        try {
          msg = JSON.parse(text);
        } catch {
          msg = { text };
        }
        if (msg === null || typeof msg !== 'object') msg = { text };
        msg.raw = text;
      }
      this.queue.push(msg);
      this.wake();
    });
    ws.on('error', () => {});
  }

  wake() {
    for (const w of [...this.waiters]) {
      const i = this.queue.findIndex(w.pred);
      if (i >= 0) {
        const [m] = this.queue.splice(i, 1);
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(m);
      }
    }
  }

  next(pred = () => true, timeoutMs = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no matching message within ${timeoutMs} ms; queued: ${JSON.stringify(this.queue)}`));
      }, timeoutMs);
      this.waiters.push(w);
      this.wake();
    });
  }

  // Type-matching shorthand.
  expect(type, timeoutMs) {
    return this.next((m) => m.type === type, timeoutMs);
  }

  // Resolves true when no message matching pred arrives within ms.
  async nothing(pred = () => true, ms = 300) {
    await new Promise((r) => setTimeout(r, ms));
    return !this.queue.some(pred);
  }

  send(value) {
    this.ws.send(typeof value === 'string' || Buffer.isBuffer(value) ? value : JSON.stringify(value));
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

// Opens a WebSocket; resolves a Client, or rejects with err.status set to
// the HTTP status of a refused upgrade.
function connect(url, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    const client = new Client(ws);
    ws.once('open', () => resolve(client));
    ws.once('unexpected-response', (req, res) => {
      const err = new Error(`upgrade refused with ${res.statusCode}`);
      err.status = res.statusCode;
      res.resume();
      ws.terminate();
      reject(err);
    });
    ws.once('error', reject);
  });
}

module.exports = {
  startServer, writeConfig, newDeviceKey, nonce, enrollRequest, postJson, enroll,
  connect, publicKeyFromRaw,
};
