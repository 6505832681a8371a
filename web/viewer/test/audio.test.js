import { test } from 'node:test';
import assert from 'node:assert/strict';

import { AudioState, audioMsg, cfgLine, parseCfg, BITRATE_CHOICES, NO_SOUND_REASON, NO_TRACK_REASON } from '../audio.js';

const CFG = { source: 'system', channels: 2, frame_ms: 20, bitrate: 96000 };

// A session admitted with sound, whose capture the device reported running.
function running(cfg = CFG) {
  const a = new AudioState();
  a.onAuthOk({ t: 'auth_ok', audio: 'opus', audio_cfg: cfg });
  a.onTrack();
  a.onState({ t: 'audio_state', on: true, cfg });
  return a;
}

test('audio requests keep only allowed values', () => {
  const cases = [
    ['all fields', { on: true, source: 'mic', bitrate: 64000 }, { t: 'audio', on: true, source: 'mic', bitrate: 64000 }],
    ['off alone', { on: false }, { t: 'audio', on: false }],
    ['range edges', { bitrate: 16000 }, { t: 'audio', bitrate: 16000 }],
    ['upper edge', { bitrate: 256000 }, { t: 'audio', bitrate: 256000 }],
    ['rate from a form field', { bitrate: '128000' }, { t: 'audio', bitrate: 128000 }],
    ['rate below the range', { bitrate: 15999 }, null],
    ['rate above the range', { bitrate: 256001 }, null],
    ['fractional rate', { bitrate: 64000.5 }, null],
    ['rate text that is no number', { bitrate: '64k' }, null],
    ['unknown source', { source: 'speaker' }, null],
    ['source in other case', { source: 'MIC', on: true }, { t: 'audio', on: true }],
    ['on as text is not a boolean', { on: 'true' }, null],
    ['nothing', {}, null],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(audioMsg(input), want, name);
  for (const b of BITRATE_CHOICES) assert.equal(audioMsg({ bitrate: b })?.bitrate, b, `choice ${b}`);
});

test('a reported configuration is read with the device defaults for values outside the allowed ones', () => {
  const cases = [
    ['valid', { source: 'mic', channels: 1, frame_ms: 10, bitrate: 32000 }, { source: 'mic', channels: 1, frame_ms: 10, bitrate: 32000 }],
    ['40 ms frames', { source: 'system', channels: 2, frame_ms: 40, bitrate: 256000 }, { source: 'system', channels: 2, frame_ms: 40, bitrate: 256000 }],
    ['out of range', { source: 'speaker', channels: 6, frame_ms: 30, bitrate: 8000 }, CFG],
    ['wrong types', { source: 1, channels: '1', frame_ms: '10', bitrate: '64000' }, CFG],
    ['missing', undefined, CFG],
    ['a list', [1, 2], CFG],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(parseCfg(input), want, name);
});

test('a device without sound greys the control out with the reason and is sent nothing', () => {
  for (const audio of ['none', undefined, 'pcm']) {
    const a = new AudioState();
    a.onAuthOk({ t: 'auth_ok', audio, audio_cfg: CFG });
    assert.equal(a.available, false, String(audio));
    assert.equal(a.setOn(true), null);
    assert.equal(a.setOn(false), null);
    assert.equal(a.setSource('mic'), null);
    assert.equal(a.setBitrate(64000), null);
    const v = a.view();
    assert.equal(v.disabled, true);
    assert.equal(v.reason, NO_SOUND_REASON);
    assert.ok(v.line.includes(NO_SOUND_REASON), v.line);
  }
});

test('admission with sound waits for the device to report its capture', () => {
  const a = new AudioState();
  a.onAuthOk({ t: 'auth_ok', audio: 'opus', audio_cfg: { source: 'mic', channels: 1, frame_ms: 40, bitrate: 64000 } });
  assert.equal(a.view().line, '開始しています…');
  assert.equal(a.view().reason, NO_TRACK_REASON, 'no track yet');
  assert.deepEqual(a.want, { source: 'mic', bitrate: 64000 }, 'the panel starts from the device configuration');
  a.onTrack();
  assert.equal(a.onState({ t: 'audio_state', on: true, cfg: { source: 'mic', channels: 1, frame_ms: 40, bitrate: 64000 } }), null);
  assert.deepEqual(a.view(), {
    disabled: false, on: true, wanted: true, toggle: '音声をオフにする', line: 'オン · マイク · 1 ch · 40 ms · 64 kbit/s', reason: '', error: false,
  });
});

test('a capture that fails shows the device error until the next try', () => {
  const a = new AudioState();
  a.onAuthOk({ t: 'auth_ok', audio: 'opus', audio_cfg: CFG });
  a.onState({ t: 'audio_state', on: false, error: 'no loopback device' });
  assert.deepEqual([a.view().line, a.view().error, a.view().toggle], ['開始できませんでした: no loopback device', true, '音声をオンにする']);
  assert.deepEqual(a.setOn(true), { t: 'audio', on: true, source: 'system', bitrate: 96000 });
  assert.equal(a.view().line, '開始しています…', 'the old error is gone while trying again');
  a.onState({ t: 'audio_state', on: false, error: 'x'.repeat(5000) });
  assert.ok(a.error.length <= 301, 'a long error text is cut');
});

test('switching and changing while the sound runs', () => {
  // Off is told to the device and answered with "off".
  let a = running();
  assert.deepEqual(a.setOn(false), { t: 'audio', on: false });
  assert.deepEqual([a.view().line, a.view().toggle], ['止めています…', '音声をオンにする'], 'the toggle follows the request at once');
  a.onState({ t: 'audio_state', on: false });
  assert.deepEqual([a.on, a.view().line, a.view().toggle], [false, 'オフ', '音声をオンにする']);
  // On again asks for the panel's choice.
  a.setBitrate(192000);
  assert.deepEqual(a.setOn(true), { t: 'audio', on: true, source: 'system', bitrate: 192000 });

  // A new source restarts: "off" then "on" from the device, pending in between.
  a = running();
  assert.deepEqual(a.setSource('mic'), { t: 'audio', source: 'mic' });
  a.onState({ t: 'audio_state', on: false });
  assert.equal(a.view().line, '開始しています…', 'the "off" of the restart keeps the request pending');
  a.onState({ t: 'audio_state', on: true, cfg: { ...CFG, source: 'mic' } });
  assert.equal(a.view().line, 'オン · マイク · 2 ch · 20 ms · 96 kbit/s');

  // A bit rate alone is answered in place with "on".
  a = running();
  assert.deepEqual(a.setBitrate('64000'), { t: 'audio', bitrate: 64000 });
  assert.equal(a.view().line, '切り替えています…');
  a.onState({ t: 'audio_state', on: true, cfg: { ...CFG, bitrate: 64000 } });
  assert.equal(a.view().line, 'オン · システム音声 · 2 ch · 20 ms · 64 kbit/s');

  // Unchanged or invalid choices send nothing.
  a = running();
  assert.equal(a.setSource('system'), null);
  assert.equal(a.setSource('speaker'), null);
  assert.equal(a.setBitrate(96000), null);
  assert.equal(a.setBitrate(8000), null);
  assert.equal(a.pending, null);
});

test('changes while the sound is off are recorded by the device without an answer', () => {
  const a = running();
  a.setOn(false);
  a.onState({ t: 'audio_state', on: false });
  assert.deepEqual(a.setSource('mic'), { t: 'audio', source: 'mic' });
  assert.deepEqual(a.setBitrate(32000), { t: 'audio', bitrate: 32000 });
  assert.equal(a.pending, null, 'nothing waits for an answer');
  assert.equal(a.view().line, 'オフ');
  // "off" on a device with nothing running is answered with nothing either.
  assert.deepEqual(a.setOn(false), { t: 'audio', on: false });
  assert.equal(a.pending, null);
});

test('off asked while the start is under way switches the late start off again', () => {
  const a = new AudioState();
  a.onAuthOk({ t: 'auth_ok', audio: 'opus', audio_cfg: CFG });
  assert.deepEqual(a.setOn(false), { t: 'audio', on: false });
  assert.deepEqual(a.onState({ t: 'audio_state', on: true, cfg: CFG }), { t: 'audio', on: false }, 'the start reported after the off');
  assert.equal(a.view().line, '止めています…');
  assert.equal(a.onState({ t: 'audio_state', on: false }), null);
  assert.equal(a.view().line, 'オフ');
});

test('malformed audio_state messages change nothing', () => {
  const a = running();
  const before = JSON.stringify(a);
  for (const m of [null, {}, { on: 'false' }, { on: 1 }, { t: 'audio_state' }]) assert.equal(a.onState(m), null);
  assert.equal(JSON.stringify(a), before);
  assert.equal(cfgLine({ bitrate: 24000 }), 'オン · システム音声 · 2 ch · 20 ms · 24 kbit/s');
});
