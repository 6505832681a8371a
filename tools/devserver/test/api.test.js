'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {
  startServer, writeConfig, newDeviceKey, nonce, enrollRequest, postJson, enroll, publicKeyFromRaw,
} = require('./helpers');

function verify(pubkeyB64, message, sigB64) {
  const raw = Buffer.from(pubkeyB64, 'base64');
  assert.equal(raw.length, 32, 'public key is 32 raw bytes');
  return crypto.verify(null, Buffer.from(message), publicKeyFromRaw(raw), Buffer.from(sigB64, 'base64'));
}

// A minimal JPEG-looking payload (the server checks the start-of-image mark).
function jpeg(size) {
  const b = Buffer.alloc(size, 0x11);
  b[0] = 0xff; b[1] = 0xd8; b[2] = 0xff;
  return b;
}

async function uploadThumb(server, token, body, type = 'image/jpeg') {
  const headers = { 'Content-Type': type };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${server.url}/api/v1/thumb`, { method: 'POST', headers, body });
  await res.arrayBuffer();
  return res.status;
}

test('server information and enrollment', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  await t.test('the nonce signature verifies with the published key, the same on every call', async () => {
    const n1 = nonce();
    const r1 = await (await fetch(`${server.url}/api/v1/server-info?nonce=${n1}`)).json();
    assert.ok(verify(r1.pubkey, n1, r1.sig));
    assert.ok(!verify(r1.pubkey, nonce(), r1.sig), 'signature is bound to the nonce');
    const n2 = nonce();
    const r2 = await (await fetch(`${server.url}/api/v1/server-info?nonce=${n2}`)).json();
    assert.equal(r2.pubkey, r1.pubkey);
    assert.ok(verify(r2.pubkey, n2, r2.sig));
  });

  await t.test('only nonces of the agent form are signed', async () => {
    for (const bad of ['', 'abc', 'windows|9.9.9|' + 'a'.repeat(64), 'A'.repeat(32), 'g'.repeat(32)]) {
      const res = await fetch(`${server.url}/api/v1/server-info?nonce=${encodeURIComponent(bad)}`);
      const body = await res.json();
      assert.equal(res.status, 400, `nonce ${JSON.stringify(bad)}`);
      assert.equal(body.sig, undefined);
    }
  });

  await t.test('a good signature gets a 9-digit id and a token; the same key keeps its id', async () => {
    const key = newDeviceKey();
    const a = await enroll(server, { key, hostname: 'pc-one' });
    assert.match(a.id, /^\d{9}$/);
    assert.ok(a.token.length >= 32);
    assert.equal(a.name, 'pc-one');
    const b = await enroll(server, { key, hostname: 'pc-one' });
    assert.equal(b.id, a.id);
    assert.notEqual(b.token, a.token, 're-enrollment issues a new token');
    const c = await enroll(server);
    assert.notEqual(c.id, a.id);
  });

  await t.test('bad signatures and malformed requests are refused', async () => {
    const key = newDeviceKey();
    const other = newDeviceKey();
    const good = enrollRequest(key);
    const cases = [
      ['signature by another key', { ...good, sig: enrollRequest(other, { n: good.nonce }).sig }, 401],
      ['signature over another host name', { ...good, hostname: 'elsewhere' }, 401],
      ['signature over another nonce', { ...good, nonce: nonce() }, 401],
      ['zeroed signature', { ...good, sig: Buffer.alloc(64).toString('base64') }, 401],
      ['31-byte key', { ...good, pubkey: Buffer.alloc(31).toString('base64') }, 400],
      ['non-base64 signature', { ...good, sig: '!!!' }, 400],
      ['missing field', { ...good, hostname: undefined }, 400],
      ['number instead of text', { ...good, version: 3 }, 400],
      ['array body', [], 400],
      ['not JSON', '{"pubkey":', 400],
    ];
    for (const [name, body, status] of cases) {
      const r = await postJson(`${server.url}/api/v1/enroll`, body);
      assert.equal(r.status, status, name);
      assert.equal(r.json && r.json.token, undefined, name);
    }
    const big = await postJson(`${server.url}/api/v1/enroll`, { ...good, hostname: 'x'.repeat(200000) });
    assert.equal(big.status, 413);
  });

  await t.test('a replayed enrollment request is refused', async () => {
    const req = enrollRequest(newDeviceKey());
    assert.equal((await postJson(`${server.url}/api/v1/enroll`, req)).status, 200);
    const again = await postJson(`${server.url}/api/v1/enroll`, req);
    assert.equal(again.status, 401);
    assert.equal(again.json.token, undefined);
  });

  await t.test('key and devices survive a restart', async () => {
    const dev = await enroll(server, { hostname: 'keeper' });
    const n = nonce();
    const before = await (await fetch(`${server.url}/api/v1/server-info?nonce=${n}`)).json();
    const file = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'devserver.json'), 'utf8'));
    assert.ok(!JSON.stringify(file).includes(dev.token), 'tokens are not stored in the clear');
    assert.equal(fs.statSync(path.join(server.dataDir, 'devserver.json')).mode & 0o077, 0);

    const again = await startServer({ args: ['--data', server.dataDir] });
    try {
      const after = await (await fetch(`${again.url}/api/v1/server-info?nonce=${n}`)).json();
      assert.equal(after.pubkey, before.pubkey);
      const r = await fetch(`${again.url}/api/v1/turn-credentials`, {
        method: 'POST', headers: { Authorization: `Bearer ${dev.token}` }, body: '{}',
      });
      assert.equal(r.status, 200, 'the token issued before the restart still works');
    } finally {
      await again.stop();
    }
  });
});

test('rename, TURN credentials and the device list', async (t) => {
  const server = await startServer({
    config: { turn: { urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'p' } },
  });
  t.after(() => server.stop());
  const dev = await enroll(server, { hostname: 'desk' });
  const other = await enroll(server, { hostname: 'laptop' });

  await t.test('rename needs the device own token and a sensible name', async () => {
    const put = async (id, token, body) => {
      const res = await fetch(`${server.url}/api/v1/devices/${id}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify(body),
      });
      await res.text();
      return res.status;
    };
    assert.equal(await put(dev.id, dev.token, { name: '  Front desk  ' }), 200);
    assert.equal(await put(dev.id, other.token, { name: 'hijack' }), 403);
    assert.equal(await put(dev.id, '', { name: 'anon' }), 401);
    assert.equal(await put(dev.id, 'nonsense', { name: 'anon' }), 401);
    assert.equal(await put(dev.id, dev.token, { name: '' }), 400);
    assert.equal(await put(dev.id, dev.token, { name: 'x'.repeat(65) }), 400);
    assert.equal(await put(dev.id, dev.token, { name: 'a\nb' }), 400);
    assert.equal(await put(dev.id, dev.token, {}), 400);
    const list = await (await fetch(`${server.url}/api/v1/devices`)).json();
    const names = Object.fromEntries(list.devices.map((d) => [d.id, d.name]));
    assert.equal(names[dev.id], 'Front desk');
    assert.equal(names[other.id], 'laptop');
    for (const d of list.devices) assert.equal(d.online, false);
  });

  await t.test('TURN credentials come from the settings and need a token', async () => {
    const r = await postJson(`${server.url}/api/v1/turn-credentials`, {}, dev.token);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.urls, ['turn:127.0.0.1:3478']);
    assert.equal(r.json.username, 'u');
    assert.equal(r.json.credential, 'p');
    assert.equal((await postJson(`${server.url}/api/v1/turn-credentials`, {}, 'bad')).status, 401);
  });

  await t.test('with a shared secret the credentials are time-limited and per device', async () => {
    writeConfig(server.dataDir, { turn: { urls: ['turn:a', 'turns:b'], secret: 's3cret', ttl: 600 } });
    const r = await postJson(`${server.url}/api/v1/turn-credentials`, {}, dev.token);
    assert.equal(r.status, 200);
    const [expiry, who] = r.json.username.split(':');
    assert.equal(who, dev.id);
    const now = Date.now() / 1000;
    assert.ok(Number(expiry) > now + 500 && Number(expiry) < now + 700);
    assert.equal(r.json.credential, crypto.createHmac('sha1', 's3cret').update(r.json.username).digest('base64'));
  });

  await t.test('no TURN settings answer an empty list', async () => {
    writeConfig(server.dataDir, {});
    const r = await postJson(`${server.url}/api/v1/turn-credentials`, {}, dev.token);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.urls, []);
  });

  await t.test('a broken settings file keeps the previous settings', async () => {
    writeConfig(server.dataDir, { turn: { urls: ['turn:kept'] } });
    assert.deepEqual((await postJson(`${server.url}/api/v1/turn-credentials`, {}, dev.token)).json.urls, ['turn:kept']);
    writeConfig(server.dataDir, '{ not json');
    assert.deepEqual((await postJson(`${server.url}/api/v1/turn-credentials`, {}, dev.token)).json.urls, ['turn:kept']);
    assert.ok(server.alive());
  });
});

test('terms of use', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  await t.test('without terms: 404 and enrollment needs no acceptance', async () => {
    const res = await fetch(`${server.url}/api/v1/eula`);
    assert.equal(res.status, 404);
    await res.text();
    await enroll(server);
  });

  const body = '第1条 このソフトウェアは……\n';
  writeConfig(server.dataDir, { eula: { version: '3', body } });

  let terms;
  await t.test('published terms carry version, hash and body', async () => {
    const res = await fetch(`${server.url}/api/v1/eula`);
    assert.equal(res.status, 200);
    terms = await res.json();
    assert.equal(terms.version, '3');
    assert.equal(terms.body, body);
    assert.equal(terms.hash, crypto.createHash('sha256').update(body).digest('hex'));
  });

  let dev;
  await t.test('enrollment is refused with "eula-not-accepted" until the stamp matches', async () => {
    const key = newDeviceKey();
    for (const [v, h] of [['', ''], ['2', terms.hash], ['3', 'abc']]) {
      const r = await postJson(`${server.url}/api/v1/enroll`, enrollRequest(key, { eulaVersion: v, eulaHash: h }));
      assert.equal(r.status, 403);
      assert.ok(r.text.includes('eula-not-accepted'));
    }
    dev = await enroll(server, { key, eulaVersion: '3', eulaHash: terms.hash });
    const file = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'devserver.json'), 'utf8'));
    assert.equal(file.devices[dev.id].eula_accepted.version, '3');
  });

  await t.test('acceptance is recorded only for the current terms', async () => {
    const url = `${server.url}/api/v1/eula/accept`;
    assert.equal((await postJson(url, { version: '3', hash: terms.hash })).status, 401);
    assert.equal((await postJson(url, { version: '2', hash: terms.hash }, dev.token)).status, 409);
    assert.equal((await postJson(url, { version: 3 }, dev.token)).status, 400);

    writeConfig(server.dataDir, { eula: { version: '4', body: 'new terms' } });
    const t4 = await (await fetch(`${server.url}/api/v1/eula`)).json();
    assert.equal(t4.version, '4');
    assert.equal((await postJson(url, { version: '3', hash: terms.hash }, dev.token)).status, 409);
    assert.equal((await postJson(url, { version: '4', hash: t4.hash }, dev.token)).status, 200);
    const file = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'devserver.json'), 'utf8'));
    assert.deepEqual(
      { version: file.devices[dev.id].eula_accepted.version, hash: file.devices[dev.id].eula_accepted.hash },
      { version: '4', hash: t4.hash },
    );
  });
});

test('thumbnails', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const dev = await enroll(server);

  await t.test('the latest upload per device is stored and served', async () => {
    assert.equal((await fetch(`${server.url}/api/v1/devices/${dev.id}/thumb`)).status, 404);
    assert.equal(await uploadThumb(server, dev.token, jpeg(1000)), 200);
    const second = jpeg(65536);
    second[100] = 0x42;
    assert.equal(await uploadThumb(server, dev.token, second), 200);
    const res = await fetch(`${server.url}/api/v1/devices/${dev.id}/thumb`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/jpeg');
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(second));
    const list = await (await fetch(`${server.url}/api/v1/devices`)).json();
    assert.equal(list.devices.find((d) => d.id === dev.id).thumb, true);
  });

  await t.test('bad uploads are refused and leave the stored picture alone', async () => {
    assert.equal(await uploadThumb(server, '', jpeg(100)), 401);
    assert.equal(await uploadThumb(server, dev.token, jpeg(65537)), 413);
    assert.equal(await uploadThumb(server, dev.token, Buffer.from('GIF89a....')), 400);
    assert.equal(await uploadThumb(server, dev.token, Buffer.alloc(0)), 400);
    const res = await fetch(`${server.url}/api/v1/devices/${dev.id}/thumb`);
    assert.equal(Buffer.from(await res.arrayBuffer()).length, 65536);
  });

  await t.test('404 when thumbnails are switched off', async () => {
    writeConfig(server.dataDir, { thumbnails: false });
    assert.equal(await uploadThumb(server, dev.token, jpeg(100)), 404);
  });
});

test('update manifest', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const check = async (platform, version) => {
    const res = await fetch(`${server.url}/api/v1/update?platform=${encodeURIComponent(platform)}&version=${encodeURIComponent(version)}`);
    assert.equal(res.status, 200);
    return res.json();
  };
  const n = nonce();
  const { pubkey } = await (await fetch(`${server.url}/api/v1/server-info?nonce=${n}`)).json();

  await t.test('off by default', async () => {
    assert.deepEqual(await check('windows', '0.3.16'), { update: false });
  });

  await t.test('an offered update is signed over platform|version|sha256 with the server key', async () => {
    const exe = path.join(server.dataDir, 'agent-new.exe');
    fs.writeFileSync(exe, 'new build');
    const digest = crypto.createHash('sha256').update('new build').digest('hex');
    writeConfig(server.dataDir, {
      update: { version: '0.3.17', url: 'https://updates.example/agent.exe', file: exe, notes: 'fixes' },
    });
    const m = await check('windows', '0.3.16');
    assert.equal(m.update, true);
    assert.equal(m.version, '0.3.17');
    assert.equal(m.url, 'https://updates.example/agent.exe');
    assert.equal(m.sha256, digest);
    assert.equal(Buffer.from(m.sig, 'base64').length, 64);
    assert.ok(verify(pubkey, `windows|0.3.17|${digest}`, m.sig));
    assert.ok(!verify(pubkey, `linux|0.3.17|${digest}`, m.sig));
  });

  await t.test('an upper-case digest is signed in lower case', async () => {
    const digest = 'AB'.repeat(32);
    writeConfig(server.dataDir, { update: { version: '0.3.20', url: 'https://u/x', sha256: digest } });
    const m = await check('windows', '0.3.16');
    assert.ok(verify(pubkey, `windows|0.3.20|${digest.toLowerCase()}`, m.sig));
  });

  await t.test('nothing is offered to the same or a newer version or another platform', async () => {
    assert.equal((await check('windows', '0.3.20')).update, false);
    assert.equal((await check('windows', '0.10.0')).update, false);
    assert.equal((await check('linux', '0.3.16')).update, false);
    assert.equal((await check('windows', '0.3.9')).update, true);
  });
});
