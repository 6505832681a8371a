// The viewer's 部品 (UI elements) button against the agent on a desktop with a
// private accessibility bus, a GTK 3 window (tools/demo/demo_window.py) and
// Chromium showing tools/demo/page.html with a debugging port: the overlay
// shows the GTK widgets (source "uia") and the page's elements (source "cdp")
// where they are in the frame, and a search by name followed by Enter clicks
// a GTK button (the window prints the click) and a page button (the page
// counts it in its title, read from the debugging port's target list).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { CHROMIUM, Proc, ROOT, Rig, a11ySkipReason, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { waitAdmitted } from './lib/viewer.mjs';

enterPrivateNetwork();

const W = 1024;
const H = 768;
const DEMO = join(ROOT, 'tools', 'demo');
// The first of the ports the agent looks at; the namespace is the test's own.
const CDP_PORT = 9222;
const GTK_AT = [30, 40];
const CHROMIUM_WINDOW = [420, 40, 580, 480];

const haveGtk = spawnSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk'],
  { stdio: 'ignore' }).status === 0;
const missing = a11ySkipReason() || (haveGtk ? '' : 'python3-gi with GTK 3 is not installed (scripts/install-deps)');
// Under CI a missing tool fails the file (the rig does not start) instead of
// skipping it.
const skip = skipReason() || (process.env.CI === 'true' ? '' : missing);

// The pages on the desktop browser's debugging port.
async function targets() {
  const res = await fetch(`http://127.0.0.1:${CDP_PORT}/json/list`);
  return (await res.json()).filter((t) => t.type === 'page');
}

// The box of the pure red pixels of the frame the viewer shows within the
// browser window (the page's "Count clicks" button; the agent's notice bar
// and window have red parts too), read back from the canvas: the rows and
// columns that hold a run of them (JPEG leaves stray reddish pixels at sharp
// edges).
async function redBoxInFrame(page) {
  return page.evaluate(([wx, wy, ww, wh]) => {
    const src = document.getElementById('canvas');
    const c = document.createElement('canvas');
    c.width = src.width;
    c.height = src.height;
    const g = c.getContext('2d');
    g.drawImage(src, 0, 0);
    const { data } = g.getImageData(0, 0, c.width, c.height);
    const rows = new Array(c.height).fill(0);
    const cols = new Array(c.width).fill(0);
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        const i = (y * c.width + x) * 4;
        if (x < wx || y < wy || x >= wx + ww || y >= wy + wh) continue;
        if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60) {
          rows[y]++;
          cols[x]++;
        }
      }
    }
    const span = (a) => {
      const first = a.findIndex((n) => n >= 12);
      const last = a.length - 1 - [...a].reverse().findIndex((n) => n >= 12);
      return first < 0 ? null : [first, last - first + 1];
    };
    const sx = span(cols), sy = span(rows);
    return sx && sy ? { x: sx[0], y: sy[0], w: sx[1], h: sy[1] } : null;
  }, CHROMIUM_WINDOW);
}

// The overlay's boxes as the page shows them, with the picture's place and
// the frame size.
async function overlay(page) {
  return page.evaluate(() => {
    const r = document.getElementById('canvas').getBoundingClientRect();
    const fs = window.orvViewer.state.lastFrameSize;
    const ov = document.getElementById('element-overlay');
    return {
      hidden: ov.hidden,
      media: { x: r.left, y: r.top, w: r.width, h: r.height },
      frame: fs,
      boxes: [...ov.querySelectorAll('.element-box')].map((b) => {
        const br = b.getBoundingClientRect();
        return { title: b.title, match: b.classList.contains('match'), x: br.left, y: br.top, w: br.width, h: br.height };
      }),
    };
  });
}

const near = (a, b, tol) => Math.abs(a - b) <= tol;
function assertRect(got, want, tol, what) {
  const ok = near(got.x, want[0], tol) && near(got.y, want[1], tol) && near(got.w, want[2], 2 * tol) && near(got.h, want[3], 2 * tol);
  assert.ok(ok, `${what}: got ${JSON.stringify(got)}, wanted ${JSON.stringify(want)} (±${tol})`);
}

describe('UI elements in the viewer', { skip: skip || false, timeout: 240000 }, () => {
  let rig;
  let page;
  let gtk;
  let geoFile;
  const items = async () => (await viewerState(page)).elements?.items || [];
  const find = (list, name, src) => list.find((e) => e.name === name && e.src === src);

  before(async () => {
    if (missing) throw new Error(`required under CI: ${missing}`);
    rig = await Rig.start({ width: W, height: H, sink: false, a11y: true,
      agentArgs: ['--name', 'e2e-elements', '--video', 'jpeg', '--audio', 'off'] });
    const env = { ...rig.a11yEnv, DISPLAY: rig.xvfb.display };
    geoFile = join(rig.dir, 'gtk-geometry.json');
    gtk = new Proc('demo-window', '/usr/bin/python3', [join(DEMO, 'demo_window.py'), '--at', GTK_AT.join(','), '--report', geoFile],
      { env, logDir: rig.dir, group: true });
    rig.procs.push(gtk);
    const chromiumArgs = [`--remote-debugging-port=${CDP_PORT}`, '--remote-debugging-address=127.0.0.1',
      `--user-data-dir=${join(rig.dir, 'desktop-chromium')}`, '--force-renderer-accessibility', '--no-first-run',
      '--no-default-browser-check', '--disable-gpu', '--disable-features=Translate,MediaRouter', '--password-store=basic',
      `--window-position=${CHROMIUM_WINDOW[0]},${CHROMIUM_WINDOW[1]}`, `--window-size=${CHROMIUM_WINDOW[2]},${CHROMIUM_WINDOW[3]}`];
    if (process.getuid && process.getuid() === 0) chromiumArgs.push('--no-sandbox');
    chromiumArgs.push(`file://${join(DEMO, 'page.html')}`);
    rig.procs.push(new Proc('desktop-chromium', CHROMIUM, chromiumArgs,
      { env: { ...env, ACCESSIBILITY_ENABLED: '1' }, logDir: rig.dir, group: true }));
    await rig.guard('desktop', async () => {
      await waitFor(() => existsSync(geoFile), { timeout: 30000, what: 'the GTK window on the screen' });
      await waitFor(async () => (await targets()).some((t) => t.title === 'Demo page'), { timeout: 60000, what: 'the demo page in Chromium' });
    });
    page = await rig.browser.newPage();
    await rig.openViewer({ video: 'jpeg', page });
    await rig.guard('admission', () => waitAdmitted(page), page);
  });

  after(() => stopRig(rig));

  it('shows GTK widgets and page elements where they are in the frame', () => rig.guard('overlay', async () => {
    // Chromium builds its accessibility tree a moment after the page shows:
    // ask again (the button hides the overlay, then asks afresh) until both
    // sources have what they should.
    let list = [];
    await waitFor(async () => {
      const s = await viewerState(page);
      if (s.elements && !(await page.evaluate(() => window.orvViewer.elements.pending))) {
        list = s.elements.items;
        if (find(list, 'Say hello', 'uia') && find(list, 'Count clicks', 'cdp')) return true;
      }
      if (!(await page.evaluate(() => window.orvViewer.elements.pending))) {
        if (await page.evaluate(() => window.orvViewer.elements.shown)) await page.click('#elements');
        await page.click('#elements');
      }
      return false;
    }, { timeout: 90000, interval: 1500, what: 'GTK widgets and page elements in the reply' });
    const s = await viewerState(page);
    assert.deepEqual(s.elements.sources, ['uia', 'cdp']);
    assert.equal(s.lastFrameSize.w, W);

    // The GTK widgets: frame pixels are desktop pixels here (one screen at
    // scale 1), so each rectangle is where GTK says the widget is.
    const geo = JSON.parse(readFileSync(geoFile, 'utf8'));
    const wants = [
      ['Say hello', 'button', true], ['Try again', 'button', true], ['Not available', 'button', false],
      ['Notes field', 'edit', true], ['Remember me', 'checkbox', true], ['Demo window', 'window', true],
    ];
    for (const [name, role, enabled] of wants) {
      const e = find(list, name, 'uia');
      assert.ok(e, `no uia element ${name} among ${JSON.stringify(list.map((x) => `${x.name}/${x.src}`))}`);
      assert.equal(e.role, role, name);
      assert.equal(e.enabled, enabled, name);
      if (geo[name]) assertRect(e, geo[name], 1, name);
    }
    assertRect(find(list, 'Demo window', 'uia'), geo.window, 1, 'the window');

    // The page's red button: the cdp rectangle is where the frame shows it.
    const red = await waitFor(() => redBoxInFrame(page), { what: 'the red button in the frame' });
    if (process.env.ORV_E2E_KEEP) await page.screenshot({ path: join(rig.dir, 'viewer.png') });
    const count = find(list, 'Count clicks', 'cdp');
    assert.equal(count.role, 'button');
    assertRect(count, [red.x, red.y, red.w, red.h], 3, 'Count clicks (cdp) against the red pixels of the frame');
    const hi = find(list, 'Say hi', 'cdp');
    assert.ok(hi, 'no cdp element "Say hi"');
    assert.deepEqual([hi.x - count.x, hi.y - count.y], [190 - 24, 0]);
    const input = find(list, 'Search this page', 'cdp');
    assert.ok(input, 'no cdp element "Search this page"');
    assert.equal(input.role, 'input');

    // The overlay: one box per item, at the item's place on the picture.
    const ov = await overlay(page);
    assert.equal(ov.hidden, false);
    assert.equal(ov.boxes.length, list.length);
    const scale = Math.min(ov.media.w / ov.frame.w, ov.media.h / ov.frame.h);
    const offX = ov.media.x + (ov.media.w - ov.frame.w * scale) / 2;
    const offY = ov.media.y + (ov.media.h - ov.frame.h * scale) / 2;
    for (const [name, src] of [['Say hello', 'uia'], ['Remember me', 'uia'], ['Count clicks', 'cdp']]) {
      const e = find(list, name, src);
      const box = ov.boxes.find((b) => b.title === `${name} (${e.role}, ${src})`);
      assert.ok(box, `no overlay box for ${name} (${src})`);
      // Within a few pixels: boxes are placed on whole pixels, and the picture may settle by a pixel or two.
      assertRect(box, [offX + e.x * scale, offY + e.y * scale, e.w * scale, e.h * scale], 3, `the box of ${name} (${src})`);
    }
  }, page));

  it('clicks a GTK button found by name', () => rig.guard('GTK click', async () => {
    await page.fill('#element-search', 'say hel');
    const ov = await overlay(page);
    assert.ok(ov.boxes.some((b) => b.match && b.title === 'Say hello (button, uia)'), 'the match is not marked on "Say hello"');
    await page.press('#element-search', 'Enter');
    await gtk.waitLine(/^clicked Say hello$/, { timeout: 15000, what: 'the click on "Say hello"' });
    assert.ok(!gtk.lines.some((l) => /^clicked Try again/.test(l)), 'another button was clicked');
  }, page));

  it('clicks a page button found by name', () => rig.guard('page click', async () => {
    await page.fill('#element-search', 'Count clicks');
    await page.press('#element-search', 'Enter');
    await waitFor(async () => (await targets()).some((t) => t.title === 'Demo page - 1 click'),
      { timeout: 15000, what: 'the page to count one click in its title' });
  }, page));
});
