// Viewers that cannot reach the device over WebRTC, against the real agent:
// the page's peer connection gathers no candidates, so the viewer falls back
// to the control server's encrypted relay. Admission, JPEG and H.264
// pictures, input reaching an X window, and a relay cut in the middle of a
// session ending that session on both sides.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { join } from 'node:path';
import { Proc, ROOT, Rig, buildX11Program, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { checkClicks, checkKeys, waitAdmitted, waitClosed } from './lib/viewer.mjs';

enterPrivateNetwork();

const W = 1024;
const H = 768;
const skip = skipReason();

// WebRTC blocked in the page: every peer connection may use TURN servers
// only, and has none, so it never gathers a candidate.
function blockWebRTC() {
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(config = {}) {
      super({ ...config, iceServers: [], iceTransportPolicy: 'relay' });
    }
    setConfiguration(config = {}) {
      return super.setConfiguration({ ...config, iceServers: [], iceTransportPolicy: 'relay' });
    }
  };
}

async function blockedPage(rig) {
  const page = await rig.browser.newPage();
  await page.addInitScript(blockWebRTC);
  return page;
}

// What every admission over the relay carries, and what the page made of it.
function checkRelayAdmission(s, { video }) {
  assert.equal(s.transport, 'relay');
  const challenge = s.ctrl.find((m) => m.t === 'challenge');
  assert.ok(challenge, `no challenge among ${JSON.stringify(s.ctrl)}`);
  assert.equal(challenge.transport, 'relay');
  // The host's key: an uncompressed P-256 point in standard base64.
  const pub = Buffer.from(challenge.host_pub || '', 'base64');
  assert.equal(pub.length, 65, `host_pub ${challenge.host_pub}`);
  assert.equal(pub[0], 4);
  assert.equal(challenge.host_fp, undefined);
  const ok = s.ctrl.find((m) => m.t === 'auth_ok');
  assert.ok(ok, `no auth_ok among ${JSON.stringify(s.ctrl)}`);
  assert.equal(ok.video, video);
}

// Frames drawn on the canvas, at the desktop's size, with "stats" saying relay.
async function checkRelayFrames(page, { codec }) {
  const first = await waitFor(async () => {
    const s = await viewerState(page);
    return s.framesDrawn > 0 ? s.framesDrawn : 0;
  }, { timeout: 30000, what: 'a first frame over the relay' });
  const s = await waitFor(async () => {
    const v = await viewerState(page);
    return v.framesDrawn >= first + 5 ? v : null;
  }, { timeout: 30000, what: 'five more frames over the relay' });
  assert.deepEqual(s.lastFrameSize, { w: W, h: H });
  const stats = await waitFor(async () => {
    const v = await viewerState(page);
    return v.lastStats?.codec === codec ? v.lastStats : null;
  }, { what: `a "stats" message for ${codec}` });
  assert.equal(stats.relay, true);
  const refused = await page.evaluate(() => window.orvViewer.relayStats());
  assert.deepEqual(refused.refused, { short: 0, replay: 0, auth: 0 }, `device frames refused: ${JSON.stringify(refused)}`);
}

describe('the relay when WebRTC cannot connect', { skip: skip || false, timeout: 300000 }, () => {
  describe('JPEG', () => {
    let rig;
    let page;

    before(async () => {
      rig = await Rig.start({ width: W, height: H, agentArgs: ['--name', 'e2e-relay', '--video', 'jpeg', '--scale', '1', '--audio', 'off'] });
      page = await blockedPage(rig);
      await rig.openViewer({ video: 'jpeg', page });
    });

    after(() => stopRig(rig));

    it('falls back to the relay and is admitted with the passcode', () => rig.guard('fallback', async () => {
      const s = await waitAdmitted(page, 60000);
      checkRelayAdmission(s, { video: 'jpeg' });
      await rig.agent.waitLine(/relay: paired, sending challenge/, { what: 'the pairing log line' });
    }, page));

    it('shows the desktop as JPEG frames', () => rig.guard('jpeg frames', async () => {
      await waitAdmitted(page, 60000);
      await checkRelayFrames(page, { codec: 'jpeg' });
    }, page));

    it('moves the X pointer and types keys', () => rig.guard('input', async () => {
      await waitAdmitted(page, 60000);
      await checkClicks(rig.sink, page, '#canvas', [[100, 80], [700, 500], [W - 3, H - 3]]);
      await checkKeys(rig.sink, page);
    }, page));
  });

  describe('H.264', () => {
    let rig;
    let page;

    before(async () => {
      rig = await Rig.start({ width: W, height: H, agentArgs: ['--name', 'e2e-relay-h264', '--video', 'h264', '--scale', '1', '--audio', 'off'] });
      page = await blockedPage(rig);
      await rig.openViewer({ page, relay: true });
    });

    after(() => stopRig(rig));

    it('decodes framed H.264 from the relay onto the canvas', () => rig.guard('h264 frames', async () => {
      const s = await waitAdmitted(page, 60000);
      checkRelayAdmission(s, { video: 'h264' });
      await checkRelayFrames(page, { codec: 'h264' });
    }, page));

    it('moves the X pointer to the clicked point of the picture', () => rig.guard('clicks', async () => {
      await waitAdmitted(page, 60000);
      await checkClicks(rig.sink, page, '#canvas', [[50, 700], [512, 384]]);
    }, page));
  });

  describe('a relay cut mid-session', () => {
    let rig;
    let page;

    before(async () => {
      // A metered relay: once the device has sent 3 MiB the server closes both sides.
      rig = await Rig.start({
        width: W, height: H, devserverArgs: ['--relay-max-mb', '3'],
        agentArgs: ['--name', 'e2e-relay-cut', '--video', 'jpeg', '--scale', '1', '--audio', 'off'],
      });
      // A moving picture, so that the allowance runs out within seconds.
      const anim = new Proc('anim', buildX11Program('anim', join(ROOT, 'bench', 'e2e', 'anim.c')), ['10'],
        { env: { DISPLAY: rig.xvfb.display }, logDir: rig.dir });
      rig.procs.push(anim);
      await anim.waitLine(/^1 \d+$/, { what: 'the first animation frame' });
      page = await blockedPage(rig);
      await rig.openViewer({ video: 'jpeg', page, relay: true });
    });

    after(() => stopRig(rig));

    it('ends the session on both sides, and the device takes the next viewer', () => rig.guard('cut', async () => {
      await waitAdmitted(page, 60000);
      const used = rig.passcode();
      const closed = await waitClosed(page, 90000);
      assert.ok(closed.message, 'the viewer says why the session ended');
      await rig.agent.waitLine(/\] relay closed$/, { what: 'the session closing on the device' });
      // The device still serves: a second viewer is admitted over the relay,
      // with the passcode that replaced the one used.
      const fresh = await waitFor(() => (rig.passcode() !== used ? rig.passcode() : null),
        { timeout: 20000, what: 'a new passcode after the session ended' });
      await page.evaluate((o) => window.orvViewer.connect(o), { device: rig.device, passcode: fresh, h264: false, relay: true });
      const again = await waitAdmitted(page, 60000);
      assert.equal(again.transport, 'relay');
    }, page));
  });
});
