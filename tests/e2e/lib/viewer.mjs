// Checks on the viewer page shared by the test files.
import assert from 'node:assert/strict';
import { viewerState, waitFor } from './harness.mjs';

export async function waitAdmitted(page, timeout = 45000) {
  return waitFor(async () => {
    const s = await viewerState(page);
    if (s.phase === 'closed') throw new Error(`the viewer gave up: ${s.message}`);
    return s.authed && s.phase === 'authed' ? s : null;
  }, { timeout, what: 'admission (state.authed)' });
}

export async function waitClosed(page, timeout = 30000) {
  return waitFor(async () => {
    const s = await viewerState(page);
    return s.phase === 'closed' ? s : null;
  }, { timeout, what: 'the viewer to end its session' });
}

// The challenge and auth_ok the device sent, checked for what every
// admission must carry.
export function checkAdmission(s, { name, video, width, height }) {
  const challenge = s.ctrl.find((m) => m.t === 'challenge');
  assert.ok(challenge, `no challenge among ${JSON.stringify(s.ctrl)}`);
  assert.equal(challenge.iters, 100000);
  assert.equal(challenge.transport, 'webrtc');
  assert.match(challenge.host_fp, /^[0-9A-F]{64}$/);
  assert.equal(Buffer.from(challenge.nonce, 'base64').length, 32);
  assert.equal(Buffer.from(challenge.auto_salt, 'base64').length, 16);
  const ok = s.ctrl.find((m) => m.t === 'auth_ok');
  assert.ok(ok, `no auth_ok among ${JSON.stringify(s.ctrl)}`);
  assert.ok(s.ctrl.indexOf(challenge) < s.ctrl.indexOf(ok));
  assert.equal(ok.name, name);
  assert.equal(ok.platform, 'windows');
  assert.equal(ok.version, '0.3.16');
  assert.equal(ok.video, video);
  assert.ok(['us', 'jis'].includes(ok.layout), `layout ${ok.layout}`);
  assert.ok(Array.isArray(ok.monitors) && ok.monitors.length >= 1, 'monitors');
  const primary = ok.monitors.find((m) => m.primary) || ok.monitors[0];
  assert.equal(primary.w, width);
  assert.equal(primary.h, height);
  assert.equal(ok.quality?.scale, 1);
  assert.equal(ok.perm?.input, true);
  assert.ok(ok.peers.some((p) => p.self), `peers ${JSON.stringify(ok.peers)}`);
  // ... and what the page made of it.
  assert.equal(s.deviceName, name);
  assert.equal(s.video, video);
  assert.equal(s.perm?.input, true);
}

// The viewer's picture element's box and the frame it shows: where a frame
// pixel lies in page coordinates, for a picture fitted with its aspect kept.
export async function pagePointOf(page, selector, fx, fy) {
  const g = await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const fs = window.orvViewer.state.lastFrameSize;
    return { x: r.left, y: r.top, w: r.width, h: r.height, fw: fs?.w, fh: fs?.h };
  }, selector);
  assert.ok(g.fw > 0 && g.fh > 0, `no frame size yet for ${selector}`);
  const scale = Math.min(g.w / g.fw, g.h / g.fh);
  const offX = (g.w - g.fw * scale) / 2;
  const offY = (g.h - g.fh * scale) / 2;
  return { x: g.x + offX + (fx + 0.5) * scale, y: g.y + offY + (fy + 0.5) * scale, scale };
}

// Clicks the picture at desktop points (the frame shows the whole desktop,
// scaled by `scale`) and checks that the X pointer went there and that the
// button reached the window there.
export async function checkClicks(sink, page, selector, points, scale = 1) {
  for (const [fx, fy] of points) {
    const at = await pagePointOf(page, selector, Math.floor(fx * scale), Math.floor(fy * scale));
    const mark = sink.mark();
    await page.mouse.click(at.x, at.y);
    const presses = await waitFor(() => {
      const b = sink.buttonsSince(mark).filter((e) => e.b === 1);
      return b.some((e) => e.down) && b.some((e) => !e.down) ? b : null;
    }, { timeout: 15000, what: `button 1 down and up at (${fx}, ${fy})` });
    const down = presses.find((e) => e.down);
    const ptr = await sink.pointer();
    const near = (a, b) => Math.abs(a - b) <= 2;
    assert.ok(near(ptr.x, fx) && near(ptr.y, fy), `pointer at ${ptr.x},${ptr.y}, wanted ${fx},${fy} (±2)`);
    assert.ok(near(down.x, fx) && near(down.y, fy), `button pressed at ${down.x},${down.y}, wanted ${fx},${fy} (±2)`);
  }
}

// The colour of one pixel of what the page shows, read back through a canvas
// (for the video element too).
export async function shownPixel(page, selector, fx, fy) {
  return page.evaluate(([sel, x, y]) => {
    const el = document.querySelector(sel);
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const g = c.getContext('2d');
    g.drawImage(el, x, y, 1, 1, 0, 0, 1, 1);
    return Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
  }, [selector, fx, fy]);
}

// The sink window's background (x11/xsink.c) as the viewer should show it.
export const SINK_BACKGROUND = [0xe8, 0xec, 0xf0];

export function closeTo(rgb, want, tolerance = 16) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}
