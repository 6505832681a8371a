'use strict';
// The https listener for viewers on other machines serves what the plain one
// serves: the viewer page and the viewer socket, with the same origin check.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startServer, connect } = require('./helpers');

function selfSigned() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-devserver-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=test', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { dir, cert, key, ca: fs.readFileSync(cert) };
}

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    }).on('error', reject);
  });
}

test('https listener for viewers', async (t) => {
  const tls = selfSigned();
  const server = await startServer({
    args: ['--https-host', '127.0.0.1', '--https-port', '0', '--tls-cert', tls.cert, '--tls-key', tls.key],
  });
  t.after(async () => {
    await server.stop();
    fs.rmSync(tls.dir, { recursive: true, force: true });
  });
  // The second line may follow the first in a later read.
  const line = /devserver listening for viewers on (https:\/\/127\.0\.0\.1:\d+)/;
  for (let i = 0; i < 100 && !line.test(server.output()); i++) await new Promise((r) => setTimeout(r, 50));
  const m = line.exec(server.output());
  assert.ok(m, server.output());
  const base = m[1];

  await t.test('serves the viewer page', async () => {
    const r = await get(`${base}/`, tls.ca);
    assert.equal(r.status, 200);
    assert.match(r.body, /<html|<!doctype/i);
  });

  await t.test('takes viewer sockets from its own pages only', async () => {
    const wss = base.replace(/^https:/, 'wss:');
    const ok = await connect(`${wss}/ws/viewer`, { ca: tls.ca, headers: { Origin: base } });
    ok.close();
    await assert.rejects(connect(`${wss}/ws/viewer`, { ca: tls.ca, headers: { Origin: 'https://evil.example' } }),
      (err) => err.status === 403);
  });

  await t.test('the plain listener stays as it was', async () => {
    const r = await fetch(`${server.url}/`);
    assert.equal(r.status, 200);
  });
});

test('https without a certificate is refused at start', async () => {
  await assert.rejects(startServer({ args: ['--https-host', '127.0.0.1'] }), /needs --tls-cert and --tls-key/);
});
