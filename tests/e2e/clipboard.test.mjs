// Clipboard sync between the viewer and the agent: text copied on the device
// (an X client owning CLIPBOARD) shows in the viewer's box and on the
// browser's clipboard; text pasted in the viewer ends up on the device's
// CLIPBOARD.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Proc, ROOT, Rig, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { waitAdmitted } from './lib/viewer.mjs';

enterPrivateNetwork();

const CTL = process.env.ORV_CTL_BINARY || join(ROOT, 'build', 'debug', 'cmd', 'orv-remote-ctl', 'orv-remote-ctl');

const hasXclip = spawnSync('sh', ['-c', 'command -v xclip'], { stdio: 'ignore' }).status === 0;
const skip = skipReason() || (hasXclip ? '' : 'xclip is not installed (scripts/install-deps)');

describe('clipboard sync with the agent', { skip: skip || false, timeout: 240000 }, () => {
  let rig;
  let page;

  // The device's CLIPBOARD text, or null when nobody owns it.
  const deviceClipboard = () => {
    const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], {
      env: { ...process.env, DISPLAY: rig.xvfb.display }, encoding: 'utf8', timeout: 5000,
    });
    return r.status === 0 ? r.stdout : null;
  };

  // Copies text on the device: xclip owns CLIPBOARD (in the foreground, so
  // that the rig stops it) until another client takes it.
  const copyOnDevice = (text) => {
    const p = new Proc('xclip', 'xclip', ['-quiet', '-selection', 'clipboard'], { env: { DISPLAY: rig.xvfb.display }, logDir: rig.dir });
    rig.procs.push(p);
    p.child.stdin.end(text);
  };

  before(async () => {
    rig = await Rig.start({ agentArgs: ['--name', 'e2e-pc', '--video', 'jpeg', '--scale', '0.5', '--audio', 'off'] });
    // Granting replaces the origin's rights: camera and microphone stay
    // granted as the rig's flags make them, or this Chromium hides its
    // loopback ICE candidates behind mDNS names the agent cannot resolve.
    await rig.browser.ctx.grantPermissions(['clipboard-read', 'clipboard-write', 'camera', 'microphone'], { origin: rig.server });
    page = await rig.browser.newPage();
    await rig.openViewer({ video: 'jpeg', page });
  });

  after(() => stopRig(rig));

  it('shows text copied on the device in the box and on the browser clipboard', () => rig.guard('device to viewer', async () => {
    await waitAdmitted(page);
    await page.bringToFront();
    const text = `copied on the device 日本語 ✓\nsecond line ${process.pid}`;
    copyOnDevice(text);
    await waitFor(async () => (await viewerState(page)).lastClip === text, { timeout: 15000, what: 'the device text in state.lastClip' });
    assert.equal(await page.inputValue('#remote-clip'), text);
    assert.equal(await page.isVisible('#remote-clip-box'), true);
    await waitFor(async () => (await viewerState(page)).clipToBrowser > 0, { what: 'the text written to the browser clipboard' });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
  }, page));

  // Each way of handing the viewer text ends with that text on the device.
  const ways = [
    ['a paste event on the view', (text) => page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', t);
      document.getElementById('stage').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, text)],
    ['a paste event on the page', (text) => page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', t);
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, text)],
    ['the text box and its clipboard button', async (text) => {
      await page.fill('#text', text);
      await page.click('#send-clip');
    }],
    ['Ctrl+V on the view', async (text) => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await page.focus('#stage');
      await page.keyboard.press('Control+V');
    }],
  ];
  for (const [how, give] of ways) {
    it(`puts text given through ${how} on the device clipboard`, () => rig.guard(`viewer to device (${how})`, async () => {
      await waitAdmitted(page);
      const text = `from the viewer (${how}) 日本語 ${Date.now()}`;
      const sent = (await viewerState(page)).clipsSent;
      await give(text);
      await waitFor(() => deviceClipboard() === text, {
        timeout: 15000, interval: 250, what: `${JSON.stringify(text)} on the device clipboard (has ${JSON.stringify(deviceClipboard())})`,
      });
      assert.equal((await viewerState(page)).clipsSent, sent + 1);
    }, page));
  }

  // The local user withdraws the clipboard right with orv-remote-ctl: the
  // viewer's clipboard buttons grey out and the device's copies stop coming;
  // given back, they work again.
  it('greys out the controls when the local user withdraws a right', { skip: existsSync(CTL) ? false : `${CTL} is not built` },
    () => rig.guard('withdrawn right', async () => {
      const ctl = (...args) => spawnSync(CTL, ['--data', rig.agent.dataDir, ...args], { encoding: 'utf8', timeout: 20000 });
      const st = ctl('status', '--json');
      assert.equal(st.status, 0, st.stderr);
      const sid = JSON.parse(st.stdout).sessions.find((e) => e.authed).sid;
      assert.equal(ctl('perm', sid, 'clip=off').status, 0);
      await waitFor(async () => (await viewerState(page)).perm?.clip === false, { what: 'perm.clip false at the viewer' });
      for (const id of ['#send-clip', '#get-clip', '#copy-clip']) assert.equal(await page.isDisabled(id), true, id);
      const before = (await viewerState(page)).lastClip;
      copyOnDevice(`not sent while withdrawn ${process.pid}`);
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal((await viewerState(page)).lastClip, before, 'a device copy reached the viewer without the right');

      assert.equal(ctl('perm', sid, 'clip=on').status, 0);
      await waitFor(async () => (await viewerState(page)).perm?.clip === true, { what: 'perm.clip true at the viewer' });
      for (const id of ['#send-clip', '#get-clip']) assert.equal(await page.isDisabled(id), false, id);
      // What the device held when the right came back is the watcher's new
      // starting point (it was copied while withdrawn); copy after its next look.
      await new Promise((r) => setTimeout(r, 2500));
      const again = `copied after the right came back ${process.pid}`;
      copyOnDevice(again);
      await waitFor(async () => (await viewerState(page)).lastClip === again, { timeout: 15000, what: 'the device text once the right is back' });
    }, page));
});
