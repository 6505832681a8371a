// A viewer in H.264 mode against the real agent: the video track is decoded
// by the browser, shows the desktop at full size, and clicks on the video
// element land on the mapped desktop point.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { checkAdmission, checkClicks, checkH264Frames, waitAdmitted } from './lib/viewer.mjs';

enterPrivateNetwork();

const W = 1024;
const H = 768;
const skip = skipReason();

describe('H.264 viewer and the agent', { skip: skip || false, timeout: 240000 }, () => {
  let rig;
  let page;

  before(async () => {
    rig = await Rig.start({ width: W, height: H, agentArgs: ['--name', 'e2e-h264', '--video', 'h264', '--scale', '1', '--audio', 'off'] });
    page = await rig.browser.newPage();
    await rig.openViewer({ page });
  });

  after(() => stopRig(rig));

  it('admits the viewer and announces H.264', () => rig.guard('admission', async () => {
    const s = await waitAdmitted(page);
    checkAdmission(s, { name: 'e2e-h264', video: 'h264', width: W, height: H });
  }, page));

  it('decodes H.264 frames of the whole desktop', () => rig.guard('h264 frames', async () => {
    await waitAdmitted(page);
    await checkH264Frames(page, { width: W, height: H });
  }, page));

  it('sends a full-size still picture on request', () => rig.guard('still', async () => {
    await waitAdmitted(page);
    await page.click('#still');
    const s = await waitFor(async () => {
      const v = await viewerState(page);
      return v.stillsReceived > 0 ? v : null;
    }, { timeout: 20000, what: 'a still picture' });
    assert.equal(s.lastStill.w, W);
    assert.equal(s.lastStill.h, H);
    assert.ok(s.lastStill.bytes > 0);
  }, page));

  it('moves the X pointer to the clicked point of the video', () => rig.guard('clicks', async () => {
    await waitAdmitted(page);
    await checkClicks(rig.sink, page, '#video', [[50, 700], [512, 384], [W - 2, 1]]);
  }, page));
});
