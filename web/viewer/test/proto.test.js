import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  authMsg, b64decode, b64encode, deniedText, lockedText, authFailText, normaliseDeviceId, qualityMsg, selectMsg,
  stillMsg, textEvent, viewerInfo, MAX_TEXT,
} from '../proto.js';

test('quality values are clamped into the accepted ranges or left out', () => {
  const cases = [
    ['in range', { fps: 30, scale: 0.5, q: 70, kbps: 4000 }, { t: 'quality', fps: 30, scale: 0.5, q: 70, kbps: 4000 }],
    ['edges', { fps: 60, scale: 1, q: 100, kbps: 50000 }, { t: 'quality', fps: 60, scale: 1, q: 100, kbps: 50000 }],
    ['above', { fps: 61, scale: 1.01, q: 101, kbps: 50001 }, { t: 'quality', fps: 60, scale: 1, q: 100, kbps: 50000 }],
    ['below', { fps: 0, q: 0, kbps: 100 }, { t: 'quality', fps: 1, q: 1, kbps: 200 }],
    ['integers rounded (the device reads integers)', { fps: 14.6, q: '80', kbps: '1500.4' }, { t: 'quality', fps: 15, q: 80, kbps: 1500 }],
    ['scale of 0 or below is left out', { scale: 0, fps: 10 }, { t: 'quality', fps: 10 }],
    ['text and empty values are left out', { fps: 'fast', scale: '', q: null }, null],
    ['nothing', {}, null],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(qualityMsg(input), want, name);
});

test('select, still and text messages', () => {
  assert.deepEqual(selectMsg('all'), { t: 'select', mode: 'all', id: 0 });
  assert.deepEqual(selectMsg('2'), { t: 'select', mode: 'single', id: 2 });
  assert.deepEqual(selectMsg('x'), { t: 'select', mode: 'single', id: 0 });
  assert.deepEqual(stillMsg(), { t: 'still', x: 0, y: 0, w: 0, h: 0 });
  assert.deepEqual(stillMsg({ x: 10.7, y: 5, w: -100, h: 20 }), { t: 'still', x: 10, y: 5, w: -100, h: 20 });
  assert.deepEqual(textEvent('a\nb'), { t: 'text', s: 'a\nb' });
  assert.equal(textEvent(''), null);
  assert.equal(textEvent('x'.repeat(MAX_TEXT + 1)), null);
});

test('auth message carries only what is set', () => {
  assert.deepEqual(authMsg({ a: 'A', vname: 'me', vinfo: { app: 'x' } }), { t: 'auth', a: 'A', vname: 'me', vinfo: { app: 'x' } });
  assert.deepEqual(authMsg({ a: 'A', f: 'F' }), { t: 'auth', a: 'A', f: 'F' });
});

test('device ids are accepted in groups and in full-width digits', () => {
  for (const s of ['123456789', '123 456 789', '123-456-789', '１２３４５６７８９']) assert.equal(normaliseDeviceId(s), '123456789', s);
  for (const s of ['12345678', '1234567890', 'abc', '', undefined]) assert.equal(normaliseDeviceId(s), '', String(s));
});

test('base64 round trip and rejection', () => {
  const bytes = new Uint8Array(70000).map((_, i) => i * 31);
  assert.deepEqual(b64decode(b64encode(bytes)), bytes);
  assert.equal(b64encode(new Uint8Array([0xfb, 0xff])), Buffer.from([0xfb, 0xff]).toString('base64'));
  assert.throws(() => b64decode('a*b'));
});

test('messages for the host replies', () => {
  assert.match(authFailText({ remaining: 3 }), /あと 3 回/);
  assert.match(lockedText({ retry_sec: 599 }), /9 分 59 秒/);
  assert.match(lockedText({ retry_sec: 600 }), /10 分後/);
  assert.equal(deniedText({ why: '相手から返事がありません', timeout: true }), '相手から返事がありません（時間切れ）');
  assert.equal(deniedText({ why: '相手に断られました', timeout: false }), '相手に断られました');
});

test('viewer info from the user agent', () => {
  const ua = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';
  assert.deepEqual(viewerInfo({ userAgent: ua }, { width: 1920, height: 1080 }),
    { app: 'ORV Remote Web', os: 'Linux', browser: 'Chrome 126.0.0.0', screen: '1920x1080', ver: '0.3.16' });
  const ff = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:128.0) Gecko/20100101 Firefox/128.0';
  assert.equal(viewerInfo({ userAgent: ff }, null).browser, 'Firefox 128.0');
  assert.equal(viewerInfo({ userAgent: ff }, null).screen, undefined);
});
