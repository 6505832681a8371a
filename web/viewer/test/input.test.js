import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  HeldInput, WheelNormaliser, buttonEvent, contentRect, fromFrame, keyCode, mouseButton, toFrame, wheelEvent,
} from '../input.js';

test('element points map to frame pixels, letterbox bars included', () => {
  const cases = [
    // [name, point, element size, frame size, expected]
    ['same size', [100, 50], [1280, 720], [1280, 720], { x: 100, y: 50 }],
    ['shown at half size', [320, 180], [640, 360], [1280, 720], { x: 640, y: 360 }],
    ['shown enlarged', [1000, 500], [2000, 1000], [1000, 500], { x: 500, y: 250 }],
    // 1280x720 in a 1000x1000 box: 1000x562.5 picture, bars of 218.75 above and below.
    ['pillar/letterbox offset', [500, 218.75 + 281.25], [1000, 1000], [1280, 720], { x: 640, y: 360 }],
    ['on the top bar: clamped to row 0', [500, 10], [1000, 1000], [1280, 720], { x: 640, y: 0 }],
    ['beyond the right edge: last column', [5000, 300], [1000, 1000], [1280, 720], { x: 1279, y: 104 }],
    ['fractions kept to 2 decimals', [1, 1], [3, 3], [4, 4], { x: 1.33, y: 1.33 }],
  ];
  for (const [name, [px, py], [ew, eh], [fw, fh], want] of cases) {
    assert.deepEqual(toFrame(px, py, ew, eh, fw, fh), want, name);
  }
  assert.equal(toFrame(1, 1, 100, 100, 0, 0), null, 'no frame yet');
  assert.equal(toFrame(1, 1, 0, 0, 640, 480), null, 'element not laid out');
});

test('frame points map back onto the element for the cursor overlay', () => {
  const r = contentRect(1000, 1000, 1280, 720);
  assert.deepEqual(fromFrame(0, 0, 1000, 1000, 1280, 720), { x: 0, y: r.y });
  const p = fromFrame(640, 360, 1000, 1000, 1280, 720);
  assert.deepEqual(toFrame(p.x, p.y, 1000, 1000, 1280, 720), { x: 640, y: 360 });
});

test('wheel deltas become 120-per-notch units, positive down', () => {
  const cases = [
    ['one notch in pixels (Chromium)', [0, 100, 0], { dx: 0, dy: 120 }],
    ['one notch up in lines (Firefox)', [0, -3, 1], { dx: 0, dy: -120 }],
    ['one page', [0, 1, 2], { dx: 0, dy: 120 }],
    ['horizontal', [-100, 0, 0], { dx: -120, dy: 0 }],
  ];
  for (const [name, [dx, dy, mode], want] of cases) {
    assert.deepEqual(new WheelNormaliser().normalise(dx, dy, mode), want, name);
  }
  // Small touchpad deltas add up instead of being lost.
  const w = new WheelNormaliser();
  assert.equal(w.normalise(0, 0.5, 0), null);
  assert.deepEqual(w.normalise(0, 0.5, 0), { dx: 0, dy: 1 });
  let sum = 0;
  for (let i = 0; i < 100; i++) sum += w.normalise(0, 1.01, 0)?.dy ?? 0;
  assert.equal(sum, 121);
  assert.equal(w.normalise(NaN, Infinity, 0), null, 'garbage is ignored');
  // A runaway delta is bounded.
  assert.ok(new WheelNormaliser().normalise(0, 1e9, 0).dy <= 120 * 50);
});

test('buttons, keys and what is released on blur', () => {
  assert.deepEqual([0, 1, 2, 3, 4].map(mouseButton), [0, 1, 2, -1, -1]);
  assert.deepEqual(buttonEvent(true, 2, { x: 1, y: 2 }), { t: 'md', b: 2, x: 1, y: 2 });
  assert.deepEqual(wheelEvent({ dx: 0, dy: 120 }, { x: 3, y: 4 }), { t: 'wh', dx: 0, dy: 120, x: 3, y: 4 });

  assert.equal(keyCode({ code: 'KeyA' }), 'KeyA');
  assert.equal(keyCode({ code: 'Numpad5' }), 'Numpad5');
  assert.equal(keyCode({ code: '' }), '');
  assert.equal(keyCode({ code: 'Unidentified' }), '');
  assert.equal(keyCode({ code: 'KeyA', isComposing: true }), '', 'IME composition');
  assert.equal(keyCode({ code: 'KeyA', keyCode: 229 }), '', 'IME process key');

  const held = new HeldInput();
  held.keyDown('ShiftLeft');
  held.keyDown('KeyA');
  held.keyUp('KeyA');
  held.buttonDown(0);
  assert.deepEqual(held.releaseAll({ x: 5, y: 6 }), [{ t: 'ku', code: 'ShiftLeft' }, { t: 'mu', b: 0, x: 5, y: 6 }]);
  assert.deepEqual(held.releaseAll(null), [], 'nothing twice');
});
