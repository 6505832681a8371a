// The notice bar and the viewer window on the device's desktop while a viewer
// is connected, and the local user's clicks on the window: a chip withdraws
// that right from the viewer at once, "切断" ends the session.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, buildX11Program, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { waitAdmitted, waitClosed } from './lib/viewer.mjs';

enterPrivateNetwork();

const W = 1024;
const H = 768;
const skip = skipReason();

// The agent's windows on the rig's desktop, with their place on the screen.
function noticeWindows(display) {
  const env = { ...process.env, DISPLAY: display };
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' });
  const out = [];
  for (const line of tree.split('\n')) {
    const m = /^\s*(0x[0-9a-f]+) .*\("orv-remote-host" "(\w+)"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)/.exec(line);
    if (!m) continue;
    const info = execFileSync('xwininfo', ['-id', m[1]], { env, encoding: 'utf8' });
    out.push({ cls: m[2], w: Number(m[3]), h: Number(m[4]), x: Number(m[5]), y: Number(m[6]), viewable: /Map State: IsViewable/.test(info) });
  }
  return out;
}

describe('notice bar and viewer window', { skip: skip || false, timeout: 180000 }, () => {
  let rig;
  let page;
  let xclick;
  const click = (x, y) => execFileSync(xclick, [String(x), String(y)], { env: { ...process.env, DISPLAY: rig.xvfb.display } });
  const shown = (cls) => noticeWindows(rig.xvfb.display).filter((w) => w.cls === cls && w.viewable);

  before(async () => {
    xclick = buildX11Program('xclick', undefined, ['-lXtst']);
    rig = await Rig.start({ width: W, height: H, agentArgs: ['--name', 'e2e-notice', '--video', 'jpeg', '--audio', 'off'] });
    page = await rig.browser.newPage();
    await rig.openViewer({ video: 'jpeg', page });
  });

  after(() => stopRig(rig));

  it('shows the bar and one window once the viewer is admitted', () => rig.guard('windows', async () => {
    await waitAdmitted(page);
    const bar = await waitFor(() => shown('OrvRemoteNoticeBar')[0], { what: 'the notice bar' });
    assert.deepEqual([bar.x, bar.y, bar.w, bar.h], [(W - 360) / 2, 0, 360, 34]);
    const win = await waitFor(() => shown('OrvRemoteProfileWindow')[0], { what: 'the viewer window' });
    assert.deepEqual([win.x, win.y, win.w, win.h], [W - 352 - 16, H - 134 - 8, 352, 126]);
  }, page));

  it('withdraws input from the viewer when its chip is clicked', () => rig.guard('input chip', async () => {
    await waitAdmitted(page);
    const win = await waitFor(() => shown('OrvRemoteProfileWindow')[0], { what: 'the viewer window' });
    assert.equal((await viewerState(page)).perm?.input, true);
    click(win.x + 52, win.y + 80); // 操作
    await waitFor(async () => (await viewerState(page)).perm?.input === false, { what: 'input withdrawn on the viewer' });
    await rig.agent.waitLine(/権限を変更: 操作=false クリップボード=true ファイル=true/, { what: 'the log line of the change' });
  }, page));

  it('ends the session when 切断 is clicked, and the windows go', () => rig.guard('disconnect', async () => {
    const win = await waitFor(() => shown('OrvRemoteProfileWindow')[0], { what: 'the viewer window' });
    click(win.x + 303, win.y + 27); // 切断
    await waitClosed(page);
    await rig.agent.waitLine(/操作される側から切断されました/, { what: 'the disconnect log line' });
    await waitFor(() => shown('OrvRemoteNoticeBar').length === 0 && shown('OrvRemoteProfileWindow').length === 0,
      { what: 'the bar and the window to go' });
  }, page));
});
