// The device's sound in the viewer: the agent records what a private sound
// server plays (a 440 Hz tone on the left channel), sends it as Opus on the
// session's audio track, and the page hears the tone; the sound panel's
// requests change the bit rate in place and the source with a restart.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { waitAdmitted, waitClosed } from './lib/viewer.mjs';

enterPrivateNetwork();

const havePulse = spawnSync('sh', ['-c', 'command -v pulseaudio && command -v pacat'], { encoding: 'utf8' }).status === 0;
const skip = skipReason() || (havePulse ? '' : (process.env.CI === 'true' ? '' : 'pulseaudio or pacat is not installed'));

// The loudest frequency the page hears on the audio track, over a second.
async function heardPitch(page) {
  return page.evaluate(async () => {
    const stream = document.getElementById('audio').srcObject;
    if (!stream || stream.getAudioTracks().length === 0) return null;
    const ctx = new AudioContext();
    await ctx.resume();
    const an = ctx.createAnalyser();
    an.fftSize = 16384;
    ctx.createMediaStreamSource(stream).connect(an);
    await new Promise((r) => setTimeout(r, 1500));
    const bins = new Float32Array(an.frequencyBinCount);
    an.getFloatFrequencyData(bins);
    let best = 1;
    for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
    const res = { hz: (best * ctx.sampleRate) / an.fftSize, db: bins[best] };
    await ctx.close();
    return res;
  });
}

describe('sound from the device', { skip: skip || false, timeout: 300000 }, () => {
  let rig;
  let page;
  const states = async () => (await viewerState(page)).ctrl.filter((m) => m.t === 'audio_state');

  before(async () => {
    rig = await Rig.start({ sound: true, agentArgs: ['--name', 'e2e-sound', '--video', 'jpeg', '--scale', '0.5', '--audio', 'on'] });
  });

  after(() => stopRig(rig));

  it('plays what the device plays', () => rig.guard('tone', async () => {
    page = await rig.openViewer();
    await waitAdmitted(page);
    const s = await viewerState(page);
    const authOk = s.ctrl.find((m) => m.t === 'auth_ok');
    assert.equal(authOk.audio, 'opus');
    const on = await waitFor(async () => (await states()).find((m) => m.on) || null, { what: 'audio_state on' });
    assert.deepEqual(on.cfg, { source: 'system', channels: 2, frame_ms: 20, bitrate: 96000 });
    const pitch = await waitFor(async () => {
      const p = await heardPitch(page);
      return p && Math.abs(p.hz - 440) < 10 && p.db > -60 ? p : null;
    }, { timeout: 30000, interval: 200, what: 'a 440 Hz tone on the audio track' });
    assert.ok(pitch.hz > 430 && pitch.hz < 450, JSON.stringify(pitch));
  }, page));

  it('changes the bit rate in place and restarts for another source', () => rig.guard('requests', async () => {
    const before = (await states()).length;
    assert.ok(await page.evaluate(() => window.orvViewer.sendCtrl({ t: 'audio', bitrate: 32000 })));
    const changed = await waitFor(async () => (await states()).slice(before).find((m) => m.on) || null,
      { what: 'audio_state with the new bit rate' });
    assert.equal(changed.cfg.bitrate, 32000);
    assert.equal(changed.cfg.source, 'system');

    const mark = (await states()).length;
    assert.ok(await page.evaluate(() => window.orvViewer.sendCtrl({ t: 'audio', source: 'mic', channels: 1 })));
    const seq = await waitFor(async () => {
      const got = (await states()).slice(mark);
      return got.length >= 2 ? got : null;
    }, { what: 'audio_state off, then on with the microphone' });
    assert.deepEqual(seq[0], { t: 'audio_state', on: false });
    assert.deepEqual(seq[1].cfg, { source: 'mic', channels: 1, frame_ms: 20, bitrate: 32000 });
    // The sound server's only source is the sink's monitor: still the tone.
    const pitch = await waitFor(async () => {
      const p = await heardPitch(page);
      return p && Math.abs(p.hz - 440) < 10 && p.db > -60 ? p : null;
    }, { timeout: 30000, interval: 200, what: 'the tone through the microphone source' });
    assert.ok(pitch);

    const off = (await states()).length;
    assert.ok(await page.evaluate(() => window.orvViewer.sendCtrl({ t: 'audio', on: false })));
    const last = await waitFor(async () => (await states()).slice(off)[0] || null, { what: 'audio_state off' });
    assert.deepEqual(last, { t: 'audio_state', on: false });
  }, page));

  it('plays what the device plays over the relay', () => rig.guard('relay tone', async () => {
    const used = rig.passcode();
    await page.evaluate(() => window.orvViewer.disconnect());
    await waitClosed(page);
    const fresh = await waitFor(() => (rig.passcode() !== used ? rig.passcode() : null),
      { timeout: 20000, what: 'a new passcode after the viewer left' });
    const relayPage = await rig.openViewer({ relay: true, passcode: fresh });
    try {
      const s = await waitAdmitted(relayPage, 60000);
      assert.equal(s.transport, 'relay');
      assert.equal(s.ctrl.find((m) => m.t === 'auth_ok')?.audio, 'opus');
      const pitch = await waitFor(async () => {
        const p = await heardPitch(relayPage);
        return p && Math.abs(p.hz - 440) < 10 && p.db > -60 ? p : null;
      }, { timeout: 30000, interval: 200, what: 'a 440 Hz tone from the relay\'s audio channel' });
      assert.ok(pitch.hz > 430 && pitch.hz < 450, JSON.stringify(pitch));
    } finally {
      await relayPage.close();
    }
  }, page));
});
