// Approval by the person at the device, and rights changed by them, through
// the agent's command-line companion: a viewer without a passcode asks and
// `orv-remote-ctl allow` lets it in; another asks and `deny` refuses it; a
// right withdrawn with `orv-remote-ctl perm` stops that viewer's input at once.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { ROOT, Rig, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { waitAdmitted } from './lib/viewer.mjs';

enterPrivateNetwork();

const CTL = process.env.ORV_CTL_BINARY || join(ROOT, 'build', 'debug', 'cmd', 'orv-remote-ctl', 'orv-remote-ctl');
const skip = skipReason() || (existsSync(CTL) ? '' : `${CTL} is not built`);

describe('approval and rights through orv-remote-ctl', { skip: skip || false, timeout: 300000 }, () => {
  let rig;
  let allowed;

  const ctl = (...args) => spawnSync(CTL, ['--data', rig.agent.dataDir, ...args], { encoding: 'utf8', timeout: 20000 });
  const status = () => {
    const r = ctl('status', '--json');
    assert.equal(r.status, 0, `orv-remote-ctl status: ${r.stderr}`);
    return JSON.parse(r.stdout);
  };
  // Opens a viewer that asks at once under `name`, and waits for the request
  // to be listed by the agent.
  const ask = async (name) => {
    const page = await rig.browser.newPage();
    const q = new URLSearchParams({ device: rig.device, auto: '1', ask: '1', name, video: 'jpeg' });
    await page.goto(`${rig.server}/?${q}`);
    const request = await waitFor(() => (status().asks || []).find((a) => a.name === name) || null, {
      timeout: 45000, what: `${name}'s request among the agent's pending asks`,
    });
    return { page, request };
  };
  const ctrlOf = async (page, t) => (await viewerState(page)).ctrl.filter((m) => m.t === t);

  before(async () => {
    rig = await Rig.start({ agentArgs: ['--name', 'e2e-pc', '--video', 'jpeg', '--scale', '0.5', '--audio', 'off'] });
  });

  after(() => stopRig(rig));

  it('lets in a viewer that asks when the local user allows it', () => rig.guard('allow', async () => {
    const { page, request } = await ask('asker-yes');
    const challenge = (await ctrlOf(page, 'challenge'))[0];
    assert.equal(challenge.can_ask, true);
    const r = ctl('allow', request.sid);
    assert.equal(r.status, 0, `allow: ${r.stdout}${r.stderr}`);
    await waitAdmitted(page);
    const s = status();
    assert.deepEqual(s.asks || [], []);
    const entry = s.sessions.find((e) => e.sid === request.sid);
    assert.ok(entry && entry.authed, `session ${request.sid} admitted in ${JSON.stringify(s.sessions)}`);
    assert.equal(entry.name, 'asker-yes');
    // A second answer finds nothing waiting.
    assert.notEqual(ctl('deny', request.sid).status, 0);
    allowed = { page, sid: request.sid };
  }));

  it('refuses a viewer that asks when the local user denies it', () => rig.guard('deny', async () => {
    const { page, request } = await ask('asker-no');
    assert.equal(ctl('deny', request.sid).status, 0);
    const denied = await waitFor(async () => (await ctrlOf(page, 'denied'))[0] || null, { what: '"denied" at the viewer' });
    assert.deepEqual(denied, { t: 'denied', why: '相手に断られました', timeout: false });
    const s = await viewerState(page);
    assert.equal(s.authed, false);
    assert.deepEqual(status().asks || [], []);
    await page.close();
  }));

  it('stops a viewer\'s input at once when its input right is withdrawn', () => rig.guard('perm', async () => {
    assert.ok(allowed, 'needs the viewer let in above');
    const { page, sid } = allowed;
    // Input arrives while the right is on.
    let mark = rig.sink.mark();
    assert.equal(await page.evaluate(() => window.orvViewer.sendInput({ t: 'text', s: 'on1' })), true);
    await waitFor(() => rig.sink.typedSince(mark) === 'on1', { timeout: 15000, what: '"on1" in the X window' });

    const r = ctl('perm', sid, 'input=off');
    assert.equal(r.status, 0, `perm: ${r.stdout}${r.stderr}`);
    const perm = await waitFor(async () => (await ctrlOf(page, 'perm')).find((m) => m.input === false) || null, {
      what: '"perm" with input false at the viewer',
    });
    assert.equal(perm.clip, true);
    assert.equal(perm.files, true);
    // The device drops what the viewer sends anyway, then takes input again
    // once the right is back; what arrives after that is only the later text.
    mark = rig.sink.mark();
    await page.evaluate(() => window.orvViewer.sendInput({ t: 'text', s: 'off' }, { ignorePerm: true }));
    assert.equal(ctl('perm', sid, 'input=on').status, 0);
    await waitFor(async () => (await ctrlOf(page, 'perm')).filter((m) => m.input === true).length > 0, {
      what: '"perm" with input true at the viewer',
    });
    await page.evaluate(() => window.orvViewer.sendInput({ t: 'text', s: 'on2' }));
    await waitFor(() => rig.sink.typedSince(mark).includes('on2'), { timeout: 15000, what: '"on2" in the X window' });
    assert.equal(rig.sink.typedSince(mark), 'on2', 'input sent while the right was withdrawn reached the device');
    const entry = status().sessions.find((e) => e.sid === sid);
    assert.equal(entry.input, true);
  }, allowed?.page));
});
