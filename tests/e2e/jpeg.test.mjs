// A viewer in JPEG mode against the real agent: admission by passcode, the
// desktop shown on the canvas, mouse and keyboard reaching an X window, and
// the passcode rotating once the viewer leaves.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, viewerState, waitFor } from './lib/harness.mjs';
import {
  SINK_BACKGROUND, checkAdmission, checkClicks, closeTo, pagePointOf, shownPixel, waitAdmitted, waitClosed,
} from './lib/viewer.mjs';

enterPrivateNetwork();

const W = 1024;
const H = 768;
const skip = skipReason();

describe('JPEG viewer and the agent', { skip: skip || false, timeout: 240000 }, () => {
  let rig;
  let page;

  before(async () => {
    rig = await Rig.start({ width: W, height: H, agentArgs: ['--name', 'e2e-pc', '--video', 'jpeg', '--scale', '1', '--audio', 'off'] });
    page = await rig.browser.newPage();
    await rig.openViewer({ video: 'jpeg', page });
  });

  after(async () => {
    if (!rig) return;
    const reports = await rig.stop();
    assert.deepEqual(reports, [], 'sanitizer reports from the agent');
  });

  it('admits the viewer with the passcode of state.json', () => rig.guard('admission', async () => {
    const s = await waitAdmitted(page);
    checkAdmission(s, { name: 'e2e-pc', video: 'jpeg', width: W, height: H });
    await rig.agent.waitLine(/authenticated viewer \S+ \(video=jpeg\)/, { what: 'the admission log line' });
  }, page));

  it('shows the desktop as JPEG frames at full size', () => rig.guard('jpeg frames', async () => {
    await waitAdmitted(page);
    const first = await waitFor(async () => {
      const s = await viewerState(page);
      return s.framesDrawn > 0 ? s.framesDrawn : 0;
    }, { timeout: 20000, what: 'a first JPEG frame' });
    const s = await waitFor(async () => {
      const v = await viewerState(page);
      return v.framesDrawn >= first + 5 ? v : null;
    }, { timeout: 20000, what: 'five more JPEG frames' });
    assert.deepEqual(s.lastFrameSize, { w: W, h: H });
    const chunks = await page.evaluate(() => window.orvViewer.chunkStats());
    assert.equal(chunks.rejected, 0, `chunks refused: ${JSON.stringify(chunks)}`);
    const px = await shownPixel(page, '#canvas', 10, 10);
    assert.ok(closeTo(px, SINK_BACKGROUND), `canvas shows ${px} where the desktop is ${SINK_BACKGROUND}`);
    await waitFor(async () => (await viewerState(page)).lastStats?.codec === 'jpeg', { what: 'a "stats" message for jpeg' });
  }, page));

  it('moves the X pointer to the clicked point of the canvas', () => rig.guard('clicks', async () => {
    await waitAdmitted(page);
    await checkClicks(rig.sink, page, '#canvas', [[100, 80], [700, 500], [W - 3, H - 3], [0, 0]]);
    // The cursor comes back in frame pixels.
    const ptr = await rig.sink.pointer();
    await waitFor(async () => {
      const c = (await viewerState(page)).cursor;
      return c && Math.abs(c.x - ptr.x) <= 1 && Math.abs(c.y - ptr.y) <= 1;
    }, { what: `a "cursor" message at ${ptr.x},${ptr.y}` });
  }, page));

  it('passes the right and middle buttons and the wheel to the X window', () => rig.guard('buttons and wheel', async () => {
    await waitAdmitted(page);
    const at = await pagePointOf(page, '#canvas', 400, 300);
    const mark = rig.sink.mark();
    await page.mouse.click(at.x, at.y, { button: 'right' });
    await page.mouse.click(at.x, at.y, { button: 'middle' });
    await page.mouse.move(at.x, at.y);
    await page.mouse.wheel(0, 100); // one notch down
    await page.mouse.wheel(0, -100); // and back up
    const want = ['3+', '3-', '2+', '2-', '5+', '5-', '4+', '4-'];
    const got = () => rig.sink.buttonsSince(mark).map((e) => `${e.b}${e.down ? '+' : '-'}`);
    await waitFor(() => got().length >= want.length, { timeout: 15000, what: `buttons ${want} (got ${got()})` });
    assert.deepEqual(got(), want);
    for (const e of rig.sink.buttonsSince(mark)) {
      assert.ok(Math.abs(e.x - 400) <= 2 && Math.abs(e.y - 300) <= 2, `button ${e.b} at ${e.x},${e.y}, wanted 400,300`);
    }
  }, page));

  it('types keys pressed on the view into the focused X window', () => rig.guard('keys', async () => {
    await waitAdmitted(page);
    await page.focus('#stage');
    const mark = rig.sink.mark();
    await page.keyboard.type('hello world 42');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyA');
    await page.keyboard.press('Digit1');
    await page.keyboard.up('Shift');
    await page.keyboard.press('Enter');
    const want = 'hello world 42A!\n';
    await waitFor(() => rig.sink.typedSince(mark) === want, {
      timeout: 15000, what: `${JSON.stringify(want)} in the X window (got ${JSON.stringify(rig.sink.typedSince(mark))})`,
    });
  }, page));

  it('types the text of the paste box into the focused X window', () => rig.guard('paste box', async () => {
    await waitAdmitted(page);
    const text = 'Paste 日本語 ok\nline two';
    const mark = rig.sink.mark();
    await page.fill('#text', text);
    await page.click('#send-text');
    await waitFor(() => rig.sink.typedSince(mark) === text, {
      timeout: 20000, what: `${JSON.stringify(text)} in the X window (got ${JSON.stringify(rig.sink.typedSince(mark))})`,
    });
  }, page));

  it('maps clicks on a half-size picture to the desktop', () => rig.guard('scaled clicks', async () => {
    await waitAdmitted(page);
    await page.selectOption('#q-scale', '0.5');
    await page.click('#quality-form button[type=submit]');
    await waitFor(async () => {
      const s = await viewerState(page);
      return s.lastFrameSize?.w === W / 2 && s.lastFrameSize?.h === H / 2;
    }, { timeout: 20000, what: `frames of ${W / 2}x${H / 2} after asking for half the size` });
    await checkClicks(rig.sink, page, '#canvas', [[200, 600], [900, 100]], 0.5);
  }, page));

  it('rotates the passcode when the viewer leaves', () => rig.guard('rotation', async () => {
    await waitAdmitted(page);
    const used = rig.passcode();
    await page.evaluate(() => window.orvViewer.disconnect());
    await waitClosed(page);
    const fresh = await waitFor(() => {
      const p = rig.passcode();
      return p !== used ? p : null;
    }, { timeout: 20000, what: 'a new passcode in state.json after the viewer left' });
    assert.match(fresh, /^\d{6}$/);

    // The used passcode no longer admits; the new one does.
    await page.evaluate((o) => window.orvViewer.connect(o), { device: rig.device, passcode: used, h264: false });
    const refused = await waitClosed(page);
    assert.equal(refused.authed, false);
    const fail = refused.ctrl.find((m) => m.t === 'auth_fail');
    assert.ok(fail, `no auth_fail among ${JSON.stringify(refused.ctrl)}`);
    assert.equal(fail.remaining, 4);

    await page.evaluate((o) => window.orvViewer.connect(o), { device: rig.device, passcode: fresh, h264: false });
    const s = await waitAdmitted(page);
    assert.equal(s.video, 'jpeg');
  }, page));
});
