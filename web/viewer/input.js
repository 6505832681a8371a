// Mapping of the browser's mouse, wheel and keyboard events to the input
// events the device applies, in frame pixels. No DOM access here: callers pass
// sizes and event fields.

// The picture's rectangle inside an element that shows a frameW x frameH
// picture scaled to fit (object-fit: contain), centred, aspect kept.
export function contentRect(elemW, elemH, frameW, frameH) {
  if (!(elemW > 0 && elemH > 0 && frameW > 0 && frameH > 0)) return null;
  const scale = Math.min(elemW / frameW, elemH / frameH);
  const w = frameW * scale;
  const h = frameH * scale;
  return { x: (elemW - w) / 2, y: (elemH - h) / 2, w, h, scale };
}

const round2 = (v) => Math.round(v * 100) / 100;

// Element coordinates (relative to its top-left corner, CSS pixels) to frame
// pixels. Points on the letterbox bars are clamped to the picture's edge.
// null while the frame size is unknown.
export function toFrame(px, py, elemW, elemH, frameW, frameH) {
  const r = contentRect(elemW, elemH, frameW, frameH);
  if (!r) return null;
  const x = Math.min(frameW - 1, Math.max(0, (px - r.x) / r.scale));
  const y = Math.min(frameH - 1, Math.max(0, (py - r.y) / r.scale));
  return { x: round2(x), y: round2(y) };
}

// Frame pixels to element coordinates (for the cursor overlay); null while
// the sizes are unknown.
export function fromFrame(fx, fy, elemW, elemH, frameW, frameH) {
  const r = contentRect(elemW, elemH, frameW, frameH);
  if (!r) return null;
  return { x: r.x + fx * r.scale, y: r.y + fy * r.scale };
}

// DOM mouse button -> device button (0 left, 1 middle, 2 right); -1 for the
// others (back/forward), which are not sent.
export function mouseButton(domButton) {
  return domButton === 0 || domButton === 1 || domButton === 2 ? domButton : -1;
}

// One wheel notch is 120 units on the device. Browsers report pixels (about
// 100 per notch), lines (3 per notch) or pages (1 per notch).
export const WHEEL_NOTCH = 120;
const PER_PIXEL = WHEEL_NOTCH / 100;
const PER_LINE = WHEEL_NOTCH / 3;
const PER_PAGE = WHEEL_NOTCH;
const MAX_WHEEL = WHEEL_NOTCH * 50;

// Converts wheel deltas to whole device units. Fractions (touchpads) are
// carried over to the next event, so slow scrolling is not lost.
export class WheelNormaliser {
  constructor() {
    this.rx = 0;
    this.ry = 0;
  }

  // deltaMode: 0 pixels, 1 lines, 2 pages. Returns { dx, dy } or null when
  // nothing whole is left to send.
  normalise(deltaX, deltaY, deltaMode) {
    const k = deltaMode === 1 ? PER_LINE : deltaMode === 2 ? PER_PAGE : PER_PIXEL;
    const clamp = (v) => Math.max(-MAX_WHEEL, Math.min(MAX_WHEEL, v));
    const fx = Number.isFinite(deltaX) ? deltaX * k : 0;
    const fy = Number.isFinite(deltaY) ? deltaY * k : 0;
    this.rx = clamp(this.rx + fx);
    this.ry = clamp(this.ry + fy);
    const dx = Math.trunc(this.rx);
    const dy = Math.trunc(this.ry);
    this.rx -= dx;
    this.ry -= dy;
    if (dx === 0 && dy === 0) return null;
    return { dx, dy };
  }

  reset() {
    this.rx = 0;
    this.ry = 0;
  }
}

// Keys that the viewer never sends: the browser has no code for them, or
// they belong to an input method composition.
export function keyCode(ev) {
  if (!ev || ev.isComposing || ev.keyCode === 229) return '';
  const code = ev.code;
  if (typeof code !== 'string' || code === '' || code === 'Unidentified') return '';
  return code;
}

// Tracks what is held down, so that everything can be released when the view
// loses focus (the device would otherwise keep a key or button pressed).
export class HeldInput {
  constructor() {
    this.keys = new Set();
    this.buttons = new Set();
  }

  keyDown(code) { this.keys.add(code); }
  keyUp(code) { return this.keys.delete(code); }
  buttonDown(b) { this.buttons.add(b); }
  buttonUp(b) { return this.buttons.delete(b); }

  // The input events that release everything held, at the given frame point.
  releaseAll(at) {
    const out = [];
    for (const code of this.keys) out.push({ t: 'ku', code });
    for (const b of this.buttons) out.push({ t: 'mu', b, x: at ? at.x : 0, y: at ? at.y : 0 });
    this.keys.clear();
    this.buttons.clear();
    return out;
  }
}

// Input event builders, in frame pixels.
export const moveEvent = (p) => ({ t: 'mm', x: p.x, y: p.y });
export const buttonEvent = (down, b, p) => ({ t: down ? 'md' : 'mu', b, x: p.x, y: p.y });
export const wheelEvent = (w, p) => ({ t: 'wh', dx: w.dx, dy: w.dy, x: p.x, y: p.y });
export const keyEvent = (down, code) => ({ t: down ? 'kd' : 'ku', code });
