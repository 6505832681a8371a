import { test } from 'node:test';
import assert from 'node:assert/strict';

import { ASK_WAIT_SEC, Admission, NO_ASK_REASON, formatCountdown } from '../admission.js';
import { peerRows } from '../proto.js';

const challenge = (canAsk) => ({ t: 'challenge', nonce: 'x', can_ask: canAsk, name: 'pc' });

test('asking: allowed only after a challenge that offers it, once at a time', () => {
  const a = new Admission();
  assert.equal(a.ask(0), false, 'no challenge yet');
  assert.deepEqual(a.askButton().shown, false, 'the button waits for the challenge');

  a.onChallenge(challenge(false));
  assert.equal(a.stage, 'choosing');
  assert.equal(a.ask(0), false, 'the device takes no requests');
  assert.deepEqual(a.askButton(), { shown: true, disabled: true, label: '許可を求める', title: NO_ASK_REASON });

  a.onChallenge(challenge(true)); // a newer challenge replaces the old one
  assert.equal(a.askButton().disabled, false);
  assert.equal(a.ask(1000), true);
  assert.equal(a.stage, 'asking');
  assert.equal(a.ask(2000), false, 'no second question while one is pending');
  assert.equal(a.askButton().shown, false, 'the waiting box replaces the button');
  a.onChallenge(challenge(true));
  assert.equal(a.stage, 'asking', 'a challenge does not end a pending question');
});

test('a refusal or a timeout brings the choice back; a late one changes nothing', () => {
  const cases = [
    { msg: { t: 'denied', why: '相手に断られました', timeout: false }, text: '相手に断られました', timeout: false },
    { msg: { t: 'denied', why: '相手から返事がありません', timeout: true }, text: '相手から返事がありません（時間切れ）', timeout: true },
    { msg: { t: 'denied', why: NO_ASK_REASON }, text: NO_ASK_REASON, timeout: false },
    { msg: { t: 'denied' }, text: '接続は許可されませんでした', timeout: false },
  ];
  for (const c of cases) {
    const a = new Admission();
    a.onChallenge(challenge(true));
    assert.equal(a.onDenied(c.msg), null, 'nothing was asked');
    a.ask(0);
    const d = a.onDenied(c.msg);
    assert.equal(d.text, c.text, c.text);
    assert.equal(d.timeout, c.timeout, c.text);
    assert.equal(a.stage, 'choosing', c.text);
    assert.equal(a.remaining(1000), 0, c.text);
    assert.deepEqual(a.askButton(), { shown: true, disabled: false, label: 'もう一度許可を求める', title: a.askButton().title }, c.text);
    assert.equal(a.ask(5000), true, `asks again after: ${c.text}`);
    assert.equal(a.denied, null, 'the old refusal is gone once asked again');
  }

  // Asked, then typed the passcode: the device withdraws the question; a
  // refusal that crossed the passcode on the way does not reopen the choice.
  const b = new Admission();
  b.onChallenge(challenge(true));
  b.ask(0);
  assert.equal(b.authenticate(), true, 'a passcode may go while the question is pending');
  assert.equal(b.onDenied({ t: 'denied', why: 'x', timeout: true }), null);
  assert.equal(b.stage, 'authenticating');
  assert.equal(b.authenticate(), false, 'one proof at a time');
  b.onAdmitted();
  assert.equal(b.onDenied({ t: 'denied', why: 'x' }), null);
  assert.equal(b.stage, 'admitted');
});

test('countdown of the device-side wait', () => {
  const a = new Admission();
  a.onChallenge(challenge(true));
  const t0 = 1_700_000_000_000;
  a.ask(t0);
  const cases = [
    // [ms since asking, seconds left, shown]
    [0, ASK_WAIT_SEC, '5:00'],
    [1, 300, '5:00'],
    [999, 300, '5:00'],
    [1000, 299, '4:59'],
    [60_500, 240, '4:00'],
    [240_001, 60, '1:00'],
    [299_001, 1, '0:01'],
    [300_000, 0, '0:00'],
    [400_000, 0, '0:00'],
    [-5000, 300, '5:00'], // a clock stepped back never shows more than the wait
  ];
  for (const [dt, left, shown] of cases) {
    assert.equal(a.remaining(t0 + dt), left, `${dt} ms`);
    assert.equal(formatCountdown(a.remaining(t0 + dt)), shown, `${dt} ms`);
  }
  assert.equal(formatCountdown(NaN), '0:00');
});

test('peer rows: names, own entry, input right as the device says', () => {
  const rows = peerRows([
    { name: '山田', id: 'v-1', since: 1700000000, input: true },
    { name: '', id: 'v-2', since: 1700000005, self: true, input: false },
    { name: 'no input key', id: 'v-3', since: 1700000009 },
    null, 'junk',
    { id: 7, name: 5, self: 'yes', input: 'true', since: 'x' },
  ]);
  assert.deepEqual(rows.map((r) => [r.label, r.self, r.input, r.right, r.since]), [
    ['山田', false, true, '操作可', 1700000000],
    ['v-2（あなた）', true, false, '閲覧のみ', 1700000005],
    ['no input key', false, false, '閲覧のみ', 1700000009],
    ['?', false, false, '閲覧のみ', 0],
  ]);
  assert.equal(peerRows(undefined), null);
  assert.deepEqual(peerRows([]), []);
});
