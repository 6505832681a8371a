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
  // The build's own platform, and its version as configured (dotted numbers).
  assert.equal(ok.platform, process.platform === 'win32' ? 'windows' : 'linux');
  assert.match(ok.version, /^\d+(\.\d+)*$/);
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

// ---- case bodies shared by the test files (one rig each) ----

// JPEG frames of the whole desktop keep coming, at full size, showing the
// desktop, with none of their chunks refused, and the device's "stats" say so.
export async function checkJpegFrames(page, { width, height }) {
  const first = await waitFor(async () => {
    const s = await viewerState(page);
    return s.framesDrawn > 0 ? s.framesDrawn : 0;
  }, { timeout: 20000, what: 'a first JPEG frame' });
  const s = await waitFor(async () => {
    const v = await viewerState(page);
    return v.framesDrawn >= first + 5 ? v : null;
  }, { timeout: 20000, what: 'five more JPEG frames' });
  assert.deepEqual(s.lastFrameSize, { w: width, h: height });
  const chunks = await page.evaluate(() => window.orvViewer.chunkStats());
  assert.equal(chunks.rejected, 0, `chunks refused: ${JSON.stringify(chunks)}`);
  const px = await shownPixel(page, '#canvas', 10, 10);
  assert.ok(closeTo(px, SINK_BACKGROUND), `canvas shows ${px} where the desktop is ${SINK_BACKGROUND}`);
  await waitFor(async () => (await viewerState(page)).lastStats?.codec === 'jpeg', { what: 'a "stats" message for jpeg' });
}

// The browser decodes H.264 frames of the whole desktop from the video track
// and presents them in the video element.
export async function checkH264Frames(page, { width, height }) {
  const stats = () => page.evaluate(() => window.orvViewer.getStats());
  const first = await waitFor(async () => {
    const st = await stats();
    return st?.framesDecoded > 0 ? st : null;
  }, { timeout: 30000, what: 'a first decoded H.264 frame' });
  const later = await waitFor(async () => {
    const st = await stats();
    return st?.framesDecoded >= first.framesDecoded + 10 ? st : null;
  }, { timeout: 30000, what: 'ten more decoded frames' });
  assert.equal(later.w, width);
  assert.equal(later.h, height);
  const s = await waitFor(async () => {
    const v = await viewerState(page);
    return v.framesDrawn > 0 && v.lastFrameSize ? v : null;
  }, { what: 'frames presented in the video element' });
  assert.deepEqual(s.lastFrameSize, { w: width, h: height });
  const px = await shownPixel(page, '#video', 10, 10);
  assert.ok(closeTo(px, SINK_BACKGROUND, 24), `video shows ${px} where the desktop is ${SINK_BACKGROUND}`);
  const hostStats = await waitFor(async () => {
    const v = await viewerState(page);
    return v.lastStats?.codec === 'h264' ? v.lastStats : null;
  }, { what: 'a "stats" message for h264' });
  assert.ok(hostStats.enc, `stats without the encoder's name: ${JSON.stringify(hostStats)}`);
}

// Right and middle clicks and one wheel notch each way at one desktop point
// reach the X window there, in order.
export async function checkButtonsAndWheel(sink, page, selector, [fx, fy] = [400, 300]) {
  const at = await pagePointOf(page, selector, fx, fy);
  const mark = sink.mark();
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await page.mouse.click(at.x, at.y, { button: 'middle' });
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, 100); // one notch down
  await page.mouse.wheel(0, -100); // and back up
  const want = ['3+', '3-', '2+', '2-', '5+', '5-', '4+', '4-'];
  const got = () => sink.buttonsSince(mark).map((e) => `${e.b}${e.down ? '+' : '-'}`);
  await waitFor(() => got().length >= want.length, { timeout: 15000, what: `buttons ${want} (got ${got()})` });
  assert.deepEqual(got(), want);
  for (const e of sink.buttonsSince(mark)) {
    assert.ok(Math.abs(e.x - fx) <= 2 && Math.abs(e.y - fy) <= 2, `button ${e.b} at ${e.x},${e.y}, wanted ${fx},${fy}`);
  }
}

// Keys pressed on the focused view, Shift included, type into the X window.
export async function checkKeys(sink, page) {
  await page.focus('#stage');
  const mark = sink.mark();
  await page.keyboard.type('hello world 42');
  await page.keyboard.down('Shift');
  await page.keyboard.press('KeyA');
  await page.keyboard.press('Digit1');
  await page.keyboard.up('Shift');
  await page.keyboard.press('Enter');
  const want = 'hello world 42A!\n';
  await waitFor(() => sink.typedSince(mark) === want, {
    timeout: 15000, what: `${JSON.stringify(want)} in the X window (got ${JSON.stringify(sink.typedSince(mark))})`,
  });
}

// The paste box's text, non-ASCII and a line break included, is typed into
// the X window.
export async function checkPasteBox(sink, page) {
  const text = 'Paste 日本語 ok\nline two';
  const mark = sink.mark();
  await page.fill('#text', text);
  await page.click('#send-text');
  await waitFor(() => sink.typedSince(mark) === text, {
    timeout: 20000, what: `${JSON.stringify(text)} in the X window (got ${JSON.stringify(sink.typedSince(mark))})`,
  });
}

// After asking for half the size, frames are half the size and clicks on the
// canvas still land on the right desktop point.
export async function checkHalfSizeClicks(sink, page, { width, height }) {
  await page.selectOption('#q-scale', '0.5');
  await page.click('#quality-form button[type=submit]');
  await waitFor(async () => {
    const s = await viewerState(page);
    return s.lastFrameSize?.w === width / 2 && s.lastFrameSize?.h === height / 2;
  }, { timeout: 20000, what: `frames of ${width / 2}x${height / 2} after asking for half the size` });
  await checkClicks(sink, page, '#canvas', [[200, 600], [900, 100]], 0.5);
}
