// A viewer in JPEG mode against the real agent: admission by passcode, the
// desktop shown on the canvas, mouse and keyboard reaching an X window, and
// the passcode rotating once the viewer leaves.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import {
  checkAdmission, checkButtonsAndWheel, checkClicks, checkHalfSizeClicks, checkJpegFrames, checkKeys, checkPasteBox,
  waitAdmitted, waitClosed,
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

  after(() => stopRig(rig));

  it('admits the viewer with the passcode of state.json', () => rig.guard('admission', async () => {
    const s = await waitAdmitted(page);
    checkAdmission(s, { name: 'e2e-pc', video: 'jpeg', width: W, height: H });
    await rig.agent.waitLine(/authenticated viewer \S+ \(video=jpeg\)/, { what: 'the admission log line' });
  }, page));

  it('shows the desktop as JPEG frames at full size', () => rig.guard('jpeg frames', async () => {
    await waitAdmitted(page);
    await checkJpegFrames(page, { width: W, height: H });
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
    await checkButtonsAndWheel(rig.sink, page, '#canvas');
  }, page));

  it('types keys pressed on the view into the focused X window', () => rig.guard('keys', async () => {
    await waitAdmitted(page);
    await checkKeys(rig.sink, page);
  }, page));

  it('types the text of the paste box into the focused X window', () => rig.guard('paste box', async () => {
    await waitAdmitted(page);
    await checkPasteBox(rig.sink, page);
  }, page));

  it('maps clicks on a half-size picture to the desktop', () => rig.guard('scaled clicks', async () => {
    await waitAdmitted(page);
    await checkHalfSizeClicks(rig.sink, page, { width: W, height: H });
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
