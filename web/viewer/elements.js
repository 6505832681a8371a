// The device's on-screen UI elements: asking for them ("elements"), reading
// the reply, showing their rectangles with their names over the picture, and
// finding one by name to click its centre through the input channel.
//
// The pure helpers are exported for the tests; ElementsPanel is the page's
// part and needs only a few hooks from main.js.

import { fromFrame, buttonEvent, moveEvent } from './input.js';

export const MAX_NAME = 200; // longer names are cut for display and search

// The request; unknown or malformed options are left out (the device then
// uses its defaults: the foreground window, 400 elements, no browser pages).
export function elementsMsg(opts = {}) {
  const m = { t: 'elements' };
  if (typeof opts.all === 'boolean') m.all = opts.all;
  if (Number.isInteger(opts.max) && opts.max > 0) m.max = opts.max;
  if (typeof opts.cdp === 'boolean') m.cdp = opts.cdp;
  return m;
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The reply as a list of usable items (a name, a positive finite rectangle in
// frame pixels), with its sources and notes; malformed entries are dropped.
export function parseElements(m) {
  const items = [];
  if (m && Array.isArray(m.items)) {
    for (const it of m.items) {
      if (!it || typeof it !== 'object') continue;
      const { x, y, w, h } = it;
      if (![x, y, w, h].every(finite) || w <= 0 || h <= 0) continue;
      const name = typeof it.name === 'string' ? it.name.slice(0, MAX_NAME) : '';
      const value = typeof it.value === 'string' ? it.value.slice(0, MAX_NAME) : '';
      if (!name && !value) continue;
      items.push({
        name, value, x, y, w, h,
        role: typeof it.role === 'string' ? it.role : '',
        src: typeof it.src === 'string' ? it.src : '',
        enabled: it.enabled !== false,
        focus: it.focus === true,
      });
    }
  }
  const texts = (a) => (Array.isArray(a) ? a.filter((s) => typeof s === 'string') : []);
  return { items, sources: texts(m?.sources), notes: texts(m?.notes) };
}

const fold = (s) => String(s ?? '').normalize('NFKC').toLowerCase().replace(/\s+/g, ' ').trim();

// The items whose name (or value) holds the query, best first: an exact
// match, then names that begin with it, then the rest; enabled before
// disabled, smaller before larger within each rank.
export function findElements(items, query) {
  const q = fold(String(query ?? ''));
  if (!q) return [];
  const ranked = [];
  for (const it of items) {
    const names = [fold(it.name), fold(it.value)].filter(Boolean);
    let rank = -1;
    for (const n of names) {
      const r = n === q ? 0 : n.startsWith(q) ? 1 : n.includes(q) ? 2 : -1;
      if (r >= 0 && (rank < 0 || r < rank)) rank = r;
    }
    if (rank >= 0) ranked.push({ it, rank });
  }
  ranked.sort((a, b) => a.rank - b.rank || (b.it.enabled - a.it.enabled) || a.it.w * a.it.h - b.it.w * b.it.h);
  return ranked.map((r) => r.it);
}

// The centre of an item in frame pixels.
export const centre = (it) => ({ x: Math.round(it.x + it.w / 2), y: Math.round(it.y + it.h / 2) });

// The input events of a left click on the item's centre.
export function clickEvents(it) {
  const p = centre(it);
  return [moveEvent(p), buttonEvent(true, 0, p), buttonEvent(false, 0, p)];
}

// Boxes in the coordinates of the media element (elemW x elemH showing a
// frameW x frameH picture); [] while the sizes are unknown.
export function overlayBoxes(items, elemW, elemH, frameW, frameH) {
  const out = [];
  for (const it of items) {
    const a = fromFrame(it.x, it.y, elemW, elemH, frameW, frameH);
    const b = fromFrame(it.x + it.w, it.y + it.h, elemW, elemH, frameW, frameH);
    if (!a || !b) return [];
    out.push({ item: it, left: a.x, top: a.y, width: b.x - a.x, height: b.y - a.y });
  }
  return out;
}

// The page's part: the "部品" button asks for the elements, the overlay shows
// them, the search box highlights the best match and Enter clicks it.
// hooks: { sendCtrl(msg) -> bool, sendInput(ev) -> bool, canInput() -> bool,
//          media() -> the element showing the picture, frameSize() -> {w, h} | null }
export class ElementsPanel {
  constructor(doc, { button, search, overlay, note }, hooks) {
    this.doc = doc;
    this.ui = { button, search, overlay, note };
    this.hooks = hooks;
    this.items = [];
    this.shown = false;
    this.pending = false;
    this.match = null;
    button.addEventListener('click', () => this.toggle());
    search.addEventListener('input', () => this.highlight());
    search.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        this.clickMatch();
      } else if (ev.key === 'Escape') {
        this.hide();
      }
    });
  }

  // Shows the elements (asking the device afresh) or hides them.
  toggle() {
    if (this.shown) {
      this.hide();
      return;
    }
    this.request();
  }

  request() {
    if (this.pending) return false;
    if (!this.hooks.sendCtrl(elementsMsg({ all: true, cdp: true }))) return false;
    this.pending = true;
    this.ui.button.setAttribute('aria-busy', 'true');
    this.setNote('部品を探しています…');
    return true;
  }

  hide() {
    this.shown = false;
    this.ui.button.setAttribute('aria-pressed', 'false');
    this.ui.overlay.hidden = true;
    this.ui.overlay.replaceChildren();
    this.setNote('');
  }

  // The device's "elements" reply.
  onReply(m) {
    const r = parseElements(m);
    this.pending = false;
    this.ui.button.removeAttribute('aria-busy');
    this.items = r.items;
    this.shown = true;
    this.ui.button.setAttribute('aria-pressed', 'true');
    const notes = r.notes.join(' / ');
    this.setNote(`${r.items.length} 個の部品${notes ? `（${notes}）` : ''}`);
    this.render();
    return r;
  }

  // Draws the boxes again (after a reply, a resize or a new search).
  render() {
    const ov = this.ui.overlay;
    ov.replaceChildren();
    const fs = this.hooks.frameSize();
    const media = this.hooks.media();
    if (!this.shown || !fs || !media) {
      ov.hidden = true;
      return;
    }
    const r = media.getBoundingClientRect();
    const host = ov.parentElement?.getBoundingClientRect() || { left: 0, top: 0 };
    const dx = r.left - host.left;
    const dy = r.top - host.top;
    for (const b of overlayBoxes(this.items, r.width, r.height, fs.w, fs.h)) {
      const box = this.doc.createElement('div');
      box.className = `element-box${b.item === this.match ? ' match' : ''}${b.item.enabled ? '' : ' disabled'}`;
      box.style.transform = `translate(${Math.round(b.left + dx)}px, ${Math.round(b.top + dy)}px)`;
      box.style.width = `${Math.max(1, Math.round(b.width))}px`;
      box.style.height = `${Math.max(1, Math.round(b.height))}px`;
      box.title = `${b.item.name || b.item.value} (${b.item.role}, ${b.item.src})`;
      const label = this.doc.createElement('span');
      label.className = 'element-name';
      label.textContent = b.item.name || b.item.value; // text only: names come from the device
      box.append(label);
      ov.append(box);
    }
    ov.hidden = false;
  }

  // Marks the best match of the search box.
  highlight() {
    const found = findElements(this.items, this.ui.search.value);
    this.match = found[0] || null;
    if (this.shown) this.render();
    return this.match;
  }

  // Clicks the centre of the best match; false when there is none or input is
  // not allowed.
  clickMatch() {
    const it = this.highlight();
    if (!it || !this.hooks.canInput()) return false;
    for (const ev of clickEvents(it)) this.hooks.sendInput(ev);
    return true;
  }

  setNote(text) {
    this.ui.note.textContent = text;
    this.ui.note.hidden = !text;
  }
}
