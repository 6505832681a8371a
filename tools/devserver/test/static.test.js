'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startServer, connect } = require('./helpers');

// Sends a raw request path (fetch would normalise "..").
function rawGet(server, rawPath) {
  const { port } = new URL(server.url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: rawPath, method: 'GET' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });
}

function makeTree() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-devserver-static-'));
  const root = path.join(base, 'viewer');
  fs.mkdirSync(path.join(root, 'js'), { recursive: true });
  fs.writeFileSync(path.join(root, 'index.html'), '<!doctype html><title>viewer</title>');
  fs.writeFileSync(path.join(root, 'js', 'app.js'), 'console.log(1)');
  fs.writeFileSync(path.join(root, 'style.css'), 'body{}');
  fs.writeFileSync(path.join(root, 'icon.svg'), '<svg/>');
  fs.writeFileSync(path.join(root, '.env'), 'hidden');
  fs.writeFileSync(path.join(base, 'secret.txt'), 'SECRET');
  fs.symlinkSync(path.join(base, 'secret.txt'), path.join(root, 'link.txt'));
  return { base, root };
}

test('static viewer files', async (t) => {
  const tree = makeTree();
  const server = await startServer({ staticDir: tree.root });
  t.after(async () => {
    await server.stop();
    fs.rmSync(tree.base, { recursive: true, force: true });
  });

  await t.test('files are served with their content types', async () => {
    const cases = [
      ['/', 'text/html; charset=utf-8', '<!doctype html><title>viewer</title>'],
      ['/index.html', 'text/html; charset=utf-8', '<!doctype html><title>viewer</title>'],
      ['/js/app.js', 'text/javascript; charset=utf-8', 'console.log(1)'],
      ['/style.css', 'text/css; charset=utf-8', 'body{}'],
      ['/icon.svg', 'image/svg+xml', '<svg/>'],
      ['/js/app.js?v=2', 'text/javascript; charset=utf-8', 'console.log(1)'],
    ];
    for (const [p, type, body] of cases) {
      const r = await rawGet(server, p);
      assert.deepEqual([r.status, r.type, r.body], [200, type, body], p);
    }
  });

  await t.test('nothing outside the folder, hidden or missing is served', async () => {
    for (const p of [
      '/../secret.txt', '/js/../../secret.txt', '/%2e%2e/secret.txt', '/js/%2E%2E%2F%2E%2E%2Fsecret.txt',
      '/..%2fsecret.txt', '/..%5csecret.txt', '/link.txt', '/.env', '/missing.js', '/%00', '/%E0%A4%A',
      `/${'../'.repeat(8)}etc/passwd`,
    ]) {
      const r = await rawGet(server, p);
      assert.equal(r.status, 404, p);
      assert.ok(!r.body.includes('SECRET') && !r.body.includes('root:'), p);
    }
    assert.ok(server.alive());
  });

  await t.test('a plain request to a WebSocket path is told to upgrade', async () => {
    assert.equal((await rawGet(server, '/ws/viewer')).status, 426);
  });
});

test('placeholder page without a viewer, and viewer origin check', async (t) => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-devserver-empty-'));
  const server = await startServer({ staticDir: empty });
  t.after(async () => {
    await server.stop();
    fs.rmSync(empty, { recursive: true, force: true });
  });

  await t.test('"/" shows a placeholder page', async () => {
    const r = await rawGet(server, '/');
    assert.equal(r.status, 200);
    assert.equal(r.type, 'text/html; charset=utf-8');
    assert.match(r.body, /development server/);
    assert.equal((await rawGet(server, '/app.js')).status, 404);
  });

  await t.test('viewer sockets from pages of other origins are refused', async () => {
    const own = await connect(`${server.wsUrl}/ws/viewer`, { origin: server.url });
    await own.expect('welcome');
    await own.close();
    await assert.rejects(connect(`${server.wsUrl}/ws/viewer`, { origin: 'https://evil.example' }), (e) => e.status === 403);
  });
});
