// Five wrong passcodes in a row lock every viewer out for ten minutes: the
// sixth attempt gets "locked" even with the right passcode. This file has an
// agent of its own, since the lock-out outlives the test.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, stopRig } from './lib/harness.mjs';
import { waitClosed } from './lib/viewer.mjs';

enterPrivateNetwork();

const skip = skipReason();

describe('lock-out after failed passcodes', { skip: skip || false, timeout: 240000 }, () => {
  let rig;

  before(async () => {
    rig = await Rig.start({ width: 640, height: 480, agentArgs: ['--name', 'e2e-lock', '--video', 'jpeg', '--audio', 'off'] });
  });

  after(() => stopRig(rig));

  it('locks all viewers out after five failures, the right passcode too', () => rig.guard('lock-out', async () => {
    const right = rig.passcode();
    const wrong = right === '000000' ? '111111' : '000000';
    const page = await rig.browser.newPage();
    const attempt = async (passcode) => {
      await rig.openViewer({ passcode, video: 'jpeg', page });
      const s = await waitClosed(page);
      assert.equal(s.authed, false, `admitted with ${passcode}`);
      return s;
    };

    const remaining = [];
    for (let i = 0; i < 4; i++) {
      const s = await attempt(wrong);
      const fail = s.ctrl.find((m) => m.t === 'auth_fail');
      assert.ok(fail, `attempt ${i + 1}: no auth_fail among ${JSON.stringify(s.ctrl)}`);
      remaining.push(fail.remaining);
    }
    assert.deepEqual(remaining, [4, 3, 2, 1]);

    const fifth = await attempt(wrong);
    const lock = fifth.ctrl.find((m) => m.t === 'locked');
    assert.ok(lock, `fifth attempt: no "locked" among ${JSON.stringify(fifth.ctrl)}`);
    assert.equal(lock.retry_sec, 600);
    await rig.agent.waitLine(/パスコードの失敗が続いたので 10m0s のあいだ接続を受け付けません/, { what: 'the lock-out log line' });

    // The right passcode now gets "locked" in place of a challenge.
    const sixth = await attempt(right);
    assert.equal(sixth.ctrl.some((m) => m.t === 'challenge'), false, `challenged while locked: ${JSON.stringify(sixth.ctrl)}`);
    const again = sixth.ctrl.find((m) => m.t === 'locked');
    assert.ok(again, `sixth attempt: no "locked" among ${JSON.stringify(sixth.ctrl)}`);
    assert.ok(Number.isInteger(again.retry_sec) && again.retry_sec <= 600 && again.retry_sec >= 540, `retry_sec ${again.retry_sec}`);
    assert.match(sixth.message, /接続を受け付けていません/);
    assert.equal(rig.passcode(), right, 'the passcode changed although nobody was admitted');
  }));
});
