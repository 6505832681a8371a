'use strict';
// Publishing an update: the manifest is signed with the server key for the
// published platform only, and the program is downloaded over the server's
// own https listener, whose self-signed certificate a client must be given.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { startServer, writeConfig, nonce, publicKeyFromRaw } = require('./helpers');

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, ca ? { ca } : {}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

async function waitForDownloads(server) {
  for (let i = 0; i < 100; i++) {
    const m = /devserver downloads on (https:\/\/127\.0\.0\.1:\d+) \(certificate (.+)\)/.exec(server.output());
    if (m) return { base: m[1], cert: fs.readFileSync(m[2]) };
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no downloads line: ${server.output()}`);
}

function verify(pubkeyB64, message, sigB64) {
  return crypto.verify(null, Buffer.from(message), publicKeyFromRaw(Buffer.from(pubkeyB64, 'base64')),
    Buffer.from(sigB64, 'base64'));
}

test('an update published on the command line', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-devserver-publish-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const program = path.join(dir, 'orv-remote-host');
  const content = crypto.randomBytes(100000);
  fs.writeFileSync(program, content);
  const digest = crypto.createHash('sha256').update(content).digest('hex');
  const server = await startServer({ args: ['--publish', program, '--publish-version', '0.3.17', '--quiet'] });
  t.after(() => server.stop());
  const { base, cert } = await waitForDownloads(server);
  const { pubkey } = await (await fetch(`${server.url}/api/v1/server-info?nonce=${nonce()}`)).json();
  const check = async (platform, version) =>
    (await fetch(`${server.url}/api/v1/update?platform=${platform}&version=${version}`)).json();

  const m = await check('linux', '0.3.16');
  assert.equal(m.update, true);
  assert.equal(m.version, '0.3.17');
  assert.equal(m.sha256, digest);
  assert.ok(m.url.startsWith(`${base}/downloads/`), m.url);
  assert.ok(verify(pubkey, `linux|0.3.17|${digest}`, m.sig));

  // Another platform, the same or a newer version: nothing.
  assert.deepEqual(await check('windows', '0.3.16'), { update: false });
  assert.deepEqual(await check('linux', '0.3.17'), { update: false });

  const got = await get(m.url, cert);
  assert.equal(got.status, 200);
  assert.ok(got.body.equals(content));
  // Only the published file, only over https, only to a client that trusts the certificate.
  assert.equal((await get(`${base}/downloads/${'0'.repeat(64)}/orv-remote-host`, cert)).status, 404);
  assert.equal((await get(`${base}/api/v1/update?platform=linux&version=0`, cert)).status, 404);
  assert.equal((await fetch(`${server.url}${new URL(m.url).pathname}`)).status, 404);
  await assert.rejects(get(m.url), /self[- ]signed|certificate/);
});

test('a settings-file update without a url is served by the download listener', async (t) => {
  const server = await startServer({ args: ['--downloads-port', '0', '--quiet'] });
  t.after(() => server.stop());
  const { base, cert } = await waitForDownloads(server);
  const program = path.join(server.dataDir, 'next-build');
  fs.writeFileSync(program, 'next build');
  writeConfig(server.dataDir, { update: { platform: 'linux', version: '1.0.0', file: program } });
  const m = await (await fetch(`${server.url}/api/v1/update?platform=linux&version=0.3.16`)).json();
  assert.equal(m.update, true);
  assert.ok(m.url.startsWith(base));
  assert.equal((await get(m.url, cert)).body.toString(), 'next build');
});

test('bad publish flags end the server with usage status 2', async () => {
  const { spawnSync } = require('node:child_process');
  const script = path.join(__dirname, '..', 'server.js');
  for (const args of [['--publish', __filename], ['--publish', __filename, '--publish-version', '1.0-beta'],
    ['--publish', '/nonexistent/file', '--publish-version', '1.0']]) {
    const r = spawnSync(process.execPath, [script, '--port', '0', ...args], { encoding: 'utf8' });
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
  }
});
