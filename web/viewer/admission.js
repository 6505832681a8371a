// How a viewer gets in before "auth_ok": the device's challenge, the person's
// choice between a passcode and asking the person at the PC, the wait for
// that answer (the device gives up after 300 s) and a refusal, after which
// the connection stays open for another try. Pure state: no DOM, no
// network, no timers; callers pass the time.

import { deniedText } from './proto.js';

// How long the device waits for the person at the PC before it answers
// "denied" with "timeout".
export const ASK_WAIT_SEC = 300;

export const NO_ASK_REASON = 'この端末は許可による接続を受け付けていません';

export class Admission {
  constructor() {
    // waiting (no challenge yet) | choosing | asking | authenticating | admitted
    this.stage = 'waiting';
    this.challenge = null; // the last challenge: only the newest one counts
    this.canAsk = false;
    this.deviceName = '';
    this.askedAt = 0; // ms, while asking
    this.denied = null; // { text, why, timeout } of the last refusal
  }

  onChallenge(msg) {
    this.challenge = msg;
    this.canAsk = msg.can_ask === true;
    this.deviceName = typeof msg.name === 'string' ? msg.name : '';
    // A question already put to the person at the PC stays pending on the
    // device; a proof on its way was made for the old nonce and fails.
    if (this.stage === 'waiting') this.stage = 'choosing';
  }

  // True when an "ask" may go now; the wait starts at `now` (ms).
  ask(now) {
    if (this.stage !== 'choosing' || !this.canAsk) return false;
    this.stage = 'asking';
    this.askedAt = now;
    this.denied = null;
    return true;
  }

  // True when a passcode proof may go now: after a challenge, also while a
  // question is pending (the device withdraws it when the passcode is right).
  authenticate() {
    if (!this.challenge || (this.stage !== 'choosing' && this.stage !== 'asking')) return false;
    this.stage = 'authenticating';
    this.askedAt = 0;
    return true;
  }

  // A "denied": back to choosing when it answers our question, with the
  // refusal to show; null when it answers nothing pending (a late one after
  // a passcode was sent, or one after admission).
  onDenied(msg) {
    if (this.stage !== 'asking') return null;
    this.stage = 'choosing';
    this.askedAt = 0;
    this.denied = {
      text: deniedText(msg),
      why: typeof msg.why === 'string' ? msg.why : '',
      timeout: msg.timeout === true,
    };
    return this.denied;
  }

  onAdmitted() {
    this.stage = 'admitted';
    this.askedAt = 0;
  }

  // Whole seconds the device still waits for an answer, rounded up so that
  // the display reaches 0 only when the device's time is up.
  remaining(now) {
    if (this.stage !== 'asking') return 0;
    const left = ASK_WAIT_SEC - (now - this.askedAt) / 1000;
    return Math.max(0, Math.min(ASK_WAIT_SEC, Math.ceil(left)));
  }

  // The 許可を求める button: hidden until the device said whether it takes
  // requests, and while the question is pending; greyed out with the reason
  // when the device takes none.
  askButton() {
    if (this.stage === 'waiting' || this.stage === 'asking' || this.stage === 'admitted') {
      return { shown: false, disabled: true, label: '許可を求める', title: '' };
    }
    const label = this.denied ? 'もう一度許可を求める' : '許可を求める';
    if (!this.canAsk) return { shown: true, disabled: true, label: '許可を求める', title: NO_ASK_REASON };
    if (this.stage !== 'choosing') return { shown: true, disabled: true, label, title: '' };
    return { shown: true, disabled: false, label, title: '端末の利用者に接続の許可を求めます（最長 5 分）' };
  }
}

// 300 -> "5:00", 59 -> "0:59".
export function formatCountdown(sec) {
  const s = Math.max(0, Math.trunc(Number(sec) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
