import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ElementsPanel, centre, clickEvents, elementsMsg, findElements, overlayBoxes, parseElements, MAX_NAME,
} from '../elements.js';

const item = (name, x, y, w, h, extra = {}) => ({ name, role: 'button', src: 'uia', x, y, w, h, enabled: true, ...extra });

test('the request keeps only well-formed options', () => {
  const cases = [
    [{}, { t: 'elements' }],
    [{ all: true, max: 50, cdp: false }, { t: 'elements', all: true, max: 50, cdp: false }],
    [{ all: 'yes', max: 0, cdp: 1 }, { t: 'elements' }],
    [{ max: 2.5 }, { t: 'elements' }],
    [{ max: -3 }, { t: 'elements' }],
  ];
  for (const [opts, want] of cases) assert.deepEqual(elementsMsg(opts), want, JSON.stringify(opts));
});

test('a reply is read defensively', () => {
  const r = parseElements({
    t: 'elements',
    items: [
      item('OK', 10, 20, 30, 40, { focus: true }),
      item('no size', 1, 1, 0, 5),
      item('NaN', 1, 1, 5, Number.NaN),
      item('text x', '1', 1, 5, 5),
      item('', 1, 1, 5, 5),
      { ...item('', 1, 1, 5, 5), value: 'field text' },
      null, 7, 'x',
      item('x'.repeat(MAX_NAME + 50), 0, 0, 1, 1, { enabled: false, role: 5 }),
    ],
    sources: ['uia', 3, 'cdp'],
    notes: ['CDP: closed', {}],
  });
  assert.deepEqual(r.items.map((i) => i.name.length ? i.name.slice(0, 5) : i.value), ['OK', 'field text', 'xxxxx']);
  assert.equal(r.items[0].focus, true);
  assert.equal(r.items[2].name.length, MAX_NAME);
  assert.equal(r.items[2].enabled, false);
  assert.equal(r.items[2].role, '');
  assert.deepEqual(r.sources, ['uia', 'cdp']);
  assert.deepEqual(r.notes, ['CDP: closed']);
  assert.deepEqual(parseElements(null), { items: [], sources: [], notes: [] });
  assert.deepEqual(parseElements({ items: 'nope' }).items, []);
});

test('search ranks exact, then prefix, then substring; enabled and small first', () => {
  const items = [
    item('Save as…', 0, 0, 10, 10),
    item('Autosave', 0, 0, 10, 10),
    item('save', 0, 0, 100, 100, { enabled: false }),
    item('Save', 0, 0, 50, 50),
    item('SAVE', 0, 0, 20, 20),
    item('Open', 0, 0, 5, 5),
    { ...item('', 0, 0, 5, 5), value: 'save me' },
  ];
  assert.deepEqual(findElements(items, ' save ').map((i) => i.name || i.value),
    ['SAVE', 'Save', 'save', 'save me', 'Save as…', 'Autosave']);
  assert.deepEqual(findElements(items, 'ＯＰＥＮ').map((i) => i.name), ['Open']); // full-width letters fold
  assert.deepEqual(findElements(items, ''), []);
  assert.deepEqual(findElements(items, 'zzz'), []);
});

test('a click lands on the centre of the element in frame pixels', () => {
  const it = item('OK', 100, 50, 41, 20);
  assert.deepEqual(centre(it), { x: 121, y: 60 });
  assert.deepEqual(clickEvents(it), [
    { t: 'mm', x: 121, y: 60 }, { t: 'md', b: 0, x: 121, y: 60 }, { t: 'mu', b: 0, x: 121, y: 60 },
  ]);
});

test('boxes follow the picture, letterbox included', () => {
  // 1280x720 shown in 1000x1000: scale 0.78125, bars of 218.75 above and below.
  const [b] = overlayBoxes([item('OK', 640, 360, 128, 72)], 1000, 1000, 1280, 720);
  assert.deepEqual({ left: b.left, top: b.top, width: b.width, height: b.height },
    { left: 500, top: 218.75 + 281.25, width: 100, height: 56.25 });
  assert.deepEqual(overlayBoxes([item('OK', 0, 0, 1, 1)], 0, 0, 1280, 720), []);
});

// Just enough of the DOM for the panel.
class FakeNode {
  constructor(tag) {
    this.tag = tag; this.children = []; this.attrs = {}; this.style = {}; this.listeners = {};
    this.hidden = false; this.textContent = ''; this.className = ''; this.value = '';
  }
  append(...n) { this.children.push(...n); }
  replaceChildren(...n) { this.children = n; }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  removeAttribute(k) { delete this.attrs[k]; }
  addEventListener(type, fn) { this.listeners[type] = fn; }
  getBoundingClientRect() { return { left: 0, top: 0, width: 640, height: 360 }; }
  fire(type, ev = {}) { this.listeners[type]?.({ preventDefault() {}, ...ev }); }
  get parentElement() { return null; }
}
const fakeDoc = { createElement: (t) => new FakeNode(t) };

function panel({ input = true } = {}) {
  const ui = { button: new FakeNode('button'), search: new FakeNode('input'), overlay: new FakeNode('div'), note: new FakeNode('span') };
  const sent = { ctrl: [], input: [] };
  const media = new FakeNode('canvas');
  const p = new ElementsPanel(fakeDoc, ui, {
    sendCtrl: (m) => { sent.ctrl.push(m); return true; },
    sendInput: (ev) => { sent.input.push(ev); return true; },
    canInput: () => input,
    media: () => media,
    frameSize: () => ({ w: 1280, h: 720 }),
  });
  return { p, ui, sent };
}

test('the panel asks once, draws named boxes and clicks the match', () => {
  const { p, ui, sent } = panel();
  ui.button.fire('click');
  ui.button.fire('click'); // still waiting: no second request
  assert.deepEqual(sent.ctrl, [{ t: 'elements', all: true, cdp: true }]);
  assert.equal(ui.button.attrs['aria-busy'], 'true');

  p.onReply({
    t: 'elements', sources: ['uia'], notes: ['CDP: closed'],
    items: [item('<img src=x onerror=alert(1)>', 0, 0, 100, 20), item('Send', 200, 100, 80, 30)],
  });
  assert.equal(ui.overlay.hidden, false);
  assert.equal(ui.overlay.children.length, 2);
  // Names are text, never markup; boxes are at half size (1280 shown in 640).
  assert.equal(ui.overlay.children[0].children[0].textContent, '<img src=x onerror=alert(1)>');
  assert.equal(ui.overlay.children[1].style.transform, 'translate(100px, 50px)');
  assert.equal(ui.overlay.children[1].style.width, '40px');
  assert.match(ui.note.textContent, /2 個の部品.*CDP: closed/);

  ui.search.value = 'sen';
  ui.search.fire('input');
  assert.match(ui.overlay.children[1].className, /match/);
  ui.search.fire('keydown', { key: 'Enter' });
  assert.deepEqual(sent.input, [
    { t: 'mm', x: 240, y: 115 }, { t: 'md', b: 0, x: 240, y: 115 }, { t: 'mu', b: 0, x: 240, y: 115 },
  ]);

  ui.button.fire('click'); // hides
  assert.equal(ui.overlay.hidden, true);
  assert.equal(ui.button.attrs['aria-pressed'], 'false');
});

test('without the input right nothing is clicked', () => {
  const { p, ui, sent } = panel({ input: false });
  p.onReply({ t: 'elements', items: [item('Send', 0, 0, 10, 10)], sources: ['uia'] });
  ui.search.value = 'Send';
  assert.equal(p.clickMatch(), false);
  assert.deepEqual(sent.input, []);
});
