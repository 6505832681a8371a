// The viewer in Debian's Firefox ESR (driven over WebDriver BiDi) against the
// real agent, configured for H.264 as devices are by default: admission by
// passcode, the picture (H.264 on the video track when this Firefox can
// receive it, else JPEG frames on the canvas, with the reason shown), and
// mouse, wheel, keyboard and paste-box input reaching an X window. One rig
// and one page for all cases.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, stopRig } from './lib/harness.mjs';
import {
  checkAdmission, checkButtonsAndWheel, checkClicks, checkH264Frames, checkHalfSizeClicks, checkJpegFrames, checkKeys,
  checkPasteBox, waitAdmitted,
} from './lib/viewer.mjs';

enterPrivateNetwork();

const W = 1024;
const H = 768;
const skip = skipReason({ browser: 'firefox' });

describe('Firefox viewer and the agent', { skip: skip || false, timeout: 240000 }, () => {
  let rig;
  let page;
  let h264 = false; // this Firefox can receive H.264 over WebRTC
  const picture = () => (h264 ? '#video' : '#canvas');

  before(async () => {
    rig = await Rig.start({
      width: W, height: H, browser: 'firefox',
      agentArgs: ['--name', 'e2e-firefox', '--video', 'h264', '--scale', '1', '--audio', 'off'],
    });
    page = await rig.browser.newPage();
    await rig.openViewer({ page });
  });

  after(() => stopRig(rig));

  it('admits the viewer with the passcode of state.json', (t) => rig.guard('admission', async () => {
    const s = await waitAdmitted(page);
    h264 = s.h264Capable;
    t.diagnostic(`this Firefox ${h264 ? 'can' : 'cannot'} receive H.264 over WebRTC`);
    const video = h264 ? 'h264' : 'jpeg';
    checkAdmission(s, { name: 'e2e-firefox', video, width: W, height: H });
    await rig.agent.waitLine(new RegExp(`authenticated viewer \\S+ \\(video=${video}\\)`), { what: 'the admission log line' });
  }, page));

  it('says why the picture comes as JPEG when this Firefox cannot receive H.264', (t) => rig.guard('h264 fallback', async () => {
    const s = await waitAdmitted(page);
    if (h264) {
      t.skip('this Firefox receives H.264');
      return;
    }
    // No video track was offered, so the device, set up for H.264, streams JPEG.
    const offer = await page.evaluate(() => window.orvViewer.peerConnection().localDescription.sdp);
    assert.doesNotMatch(offer, /^m=video/m);
    assert.equal(s.video, 'jpeg');
    assert.match(s.videoNote, /H\.264 を受信できない/);
    assert.match(await page.textContent('#info-video'), /^JPEG.*H\.264 非対応/);
    assert.equal(await page.isDisabled('#use-h264'), true, 'the H.264 choice of the connect form is off');
  }, page));

  it('shows the desktop at full size', () => rig.guard('picture', async () => {
    await waitAdmitted(page);
    if (h264) await checkH264Frames(page, { width: W, height: H });
    else await checkJpegFrames(page, { width: W, height: H });
  }, page));

  it('moves the X pointer to the clicked point of the picture', () => rig.guard('clicks', async () => {
    await waitAdmitted(page);
    await checkClicks(rig.sink, page, picture(), [[100, 80], [700, 500], [W - 3, H - 3], [0, 0]]);
  }, page));

  it('passes the right and middle buttons and the wheel to the X window', () => rig.guard('buttons and wheel', async () => {
    await waitAdmitted(page);
    await checkButtonsAndWheel(rig.sink, page, picture());
  }, page));

  it('types keys pressed on the view into the focused X window', () => rig.guard('keys', async () => {
    await waitAdmitted(page);
    await checkKeys(rig.sink, page);
  }, page));

  it('types the text of the paste box into the focused X window', () => rig.guard('paste box', async () => {
    await waitAdmitted(page);
    await checkPasteBox(rig.sink, page);
  }, page));

  it('maps clicks on a half-size picture to the desktop', (t) => rig.guard('scaled clicks', async () => {
    await waitAdmitted(page);
    if (h264) {
      t.skip('the half-size check is for the canvas');
      return;
    }
    await checkHalfSizeClicks(rig.sink, page, { width: W, height: H });
  }, page));
});
