// The viewer's files panel against the real agent: browsing the device's
// folders, uploads picked in the page landing on disk with the same bytes, a
// download of a few hundred MiB saved by the browser with the same bytes, and
// both kinds of transfer cancelled mid-way.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, createReadStream, existsSync, mkdirSync, openSync, rmSync, statSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { enterPrivateNetwork } from './lib/netns.mjs';
import { Rig, skipReason, viewerState, waitFor, stopRig } from './lib/harness.mjs';
import { waitAdmitted } from './lib/viewer.mjs';

enterPrivateNetwork();

const skip = skipReason();
const MiB = 1 << 20;
// The download's size: a few hundred MiB, so that the whole path (paced
// sending, the browser's assembly, its saving) is tried at a size where
// holding a file in memory shows. The debug agent sends 1.5 to 3.3 MiB/s
// here, so this case alone takes one and a half to three minutes;
// ORV_E2E_DOWNLOAD_MIB picks another size (see tests/e2e/README.md).
const BIG_MIB = Number(process.env.ORV_E2E_DOWNLOAD_MIB) || 256;

async function sha256File(path) {
  const h = createHash('sha256');
  for await (const piece of createReadStream(path, { highWaterMark: 4 * MiB })) h.update(piece);
  return h.digest('hex');
}

// A file of random bytes (no holes), written a piece at a time; its digest.
function writeRandomFile(path, size) {
  const h = createHash('sha256');
  const fd = openSync(path, 'w');
  try {
    for (let left = size; left > 0;) {
      const piece = randomBytes(Math.min(left, 16 * MiB));
      writeSync(fd, piece);
      h.update(piece);
      left -= piece.length;
    }
  } finally {
    closeSync(fd);
  }
  return h.digest('hex');
}

const transfersOf = (page) => page.evaluate(() => window.orvViewer.transfers());

async function waitTransfer(page, pred, what, timeout = 30000) {
  return waitFor(async () => (await transfersOf(page)).find(pred) || null, { timeout, what });
}

// Shows the folder at path in the panel by clicking through from where it is.
async function showFolder(page, path) {
  await page.click(`#files-list button.entry.dir[data-path="${path}"]`);
  await waitFor(async () => (await viewerState(page)).filesPath === path, { what: `the panel to show ${path}` });
}

// Shows the device's home folder, starting from the roots.
async function showHome(page, home) {
  await page.click('#files-roots');
  await waitFor(async () => (await viewerState(page)).filesPath === '', { what: 'the roots in the files panel' });
  await showFolder(page, home);
}

async function refreshUntil(page, name) {
  return waitFor(async () => {
    await page.click('#files-refresh');
    const s = await viewerState(page);
    return s.filesEntries.find((e) => e.name === name) || null;
  }, { interval: 500, what: `${name} in the listing` });
}

describe('files panel and the agent', { skip: skip || false, timeout: 1200000 }, () => {
  let rig;
  let page;
  let home;
  let big; // { path, size, sha }

  before(async () => {
    rig = await Rig.start({ agentArgs: ['--name', 'e2e-pc', '--video', 'jpeg', '--scale', '0.5', '--audio', 'off'] });
    home = join(rig.dir, 'home'); // the agent's HOME
    page = await rig.browser.newPage();
    await rig.openViewer({ video: 'jpeg', page });
  });

  after(() => stopRig(rig));

  it('lists the roots, then the home folder with folders first', () => rig.guard('browse', async () => {
    await waitAdmitted(page);
    mkdirSync(join(home, 'Sub'), { recursive: true });
    mkdirSync(join(home, 'a-dir'), { recursive: true });
    for (const f of ['B.txt', 'c.txt']) writeRandomFile(join(home, f), 10);
    const roots = await waitFor(async () => {
      const s = await viewerState(page);
      return s.filesPath === '' ? s.filesEntries : null;
    }, { what: 'the roots in the files panel' });
    assert.deepEqual(roots.map((e) => e.name), ['/', home]);
    assert.ok(roots.every((e) => e.dir));
    await showFolder(page, home);
    const s = await viewerState(page);
    // (Leaving out what the agent and the browser keep there themselves.)
    const mine = new Set(['Sub', 'a-dir', 'B.txt', 'c.txt']);
    assert.deepEqual(s.filesEntries.map((e) => e.name).filter((n) => mine.has(n)), ['Sub', 'a-dir', 'B.txt', 'c.txt']);
    assert.equal(await page.isDisabled('#files-up'), false);
  }, page));

  it('uploads a file picked in the page into the folder shown', () => rig.guard('upload', async () => {
    await waitAdmitted(page);
    const src = join(rig.dir, 'pick');
    mkdirSync(src, { recursive: true });
    const size = 5 * MiB + 12345;
    const sha = writeRandomFile(join(src, 'picked.bin'), size);
    await page.setInputFiles('#file-input', join(src, 'picked.bin'));
    const t = await waitTransfer(page, (x) => x.kind === 'put' && x.name === 'picked.bin' && x.state !== 'active' && x.state !== 'waiting'
      && x.state !== 'finishing', 'the upload to end', 60000);
    assert.equal(t.state, 'done', `upload ended: ${JSON.stringify(t)}`);
    assert.equal(t.path, join(home, 'picked.bin'));
    assert.equal(t.sha256, sha);
    assert.equal(statSync(t.path).size, size);
    assert.equal(await sha256File(t.path), sha);
    await refreshUntil(page, 'picked.bin');
    if (process.env.ORV_E2E_SHOT) {
      await page.locator('#files-panel').scrollIntoViewIfNeeded();
      await page.screenshot({ path: process.env.ORV_E2E_SHOT });
    }
  }, page));

  it(`downloads a ${BIG_MIB} MiB file, saved by the browser with the same bytes`, () => rig.guard('download', async () => {
    await waitAdmitted(page);
    const path = join(home, 'big.bin');
    big = { path, size: BIG_MIB * MiB, sha: writeRandomFile(path, BIG_MIB * MiB) };
    await showHome(page, home);
    await refreshUntil(page, 'big.bin');
    const started = Date.now();
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 600000 }),
      page.click(`#files-list button.get[data-path="${path}"]`),
    ]);
    assert.equal(download.suggestedFilename(), 'big.bin');
    const saved = await download.path();
    const seconds = (Date.now() - started) / 1000;
    process.stderr.write(`download of ${BIG_MIB} MiB took ${seconds.toFixed(1)} s (${(BIG_MIB / seconds).toFixed(1)} MiB/s)\n`);
    assert.equal(statSync(saved).size, big.size);
    assert.equal(await sha256File(saved), big.sha);
    const t = (await transfersOf(page)).find((x) => x.kind === 'get' && x.path === path);
    assert.equal(t.state, 'done');
    assert.equal(t.sha256, big.sha);
  }, page));

  it('cancels a download mid-way', () => rig.guard('download cancel', async () => {
    await waitAdmitted(page);
    assert.ok(big, 'needs the big file of the download case');
    let downloads = 0;
    const count = () => { downloads++; };
    page.on('download', count);
    try {
      await page.click(`#files-list button.get[data-path="${big.path}"]`);
      const t = await waitTransfer(page, (x) => x.kind === 'get' && x.state === 'active' && x.done >= 8 * MiB,
        '8 MiB of the second download');
      await page.click(`#transfers li[data-id="${t.id}"] button.stop`);
      const ended = await waitTransfer(page, (x) => x.id === t.id && x.state !== 'active', 'the download to end');
      assert.equal(ended.state, 'cancelled');
      assert.ok(ended.done < big.size);
      // The channel still serves: a listing comes back, and what the device
      // might still have had in flight for that transfer was dropped.
      await refreshUntil(page, 'big.bin');
      const again = (await transfersOf(page)).find((x) => x.id === t.id);
      assert.equal(again.state, 'cancelled');
      assert.equal(downloads, 0, 'the cancelled download was saved');
    } finally {
      page.off('download', count);
    }
  }, page));

  it('cancels an upload mid-way and the partial file is gone from disk', () => rig.guard('upload cancel', async () => {
    await waitAdmitted(page);
    assert.ok(big, 'needs the big file of the download case');
    await showFolder(page, join(home, 'Sub'));
    const target = join(home, 'Sub', 'big.bin');
    await page.setInputFiles('#file-input', big.path);
    const t = await waitTransfer(page, (x) => x.kind === 'put' && x.state === 'active' && x.done >= 4 * MiB, '4 MiB of the upload');
    assert.equal(t.path, target);
    await waitFor(() => existsSync(target), { what: `the partial file ${target}` });
    await page.click(`#transfers li[data-id="${t.id}"] button.stop`);
    const ended = await waitTransfer(page, (x) => x.id === t.id && x.state !== 'active', 'the upload to end');
    assert.equal(ended.state, 'cancelled');
    assert.ok(ended.done < big.size, 'the upload ended before it was cancelled');
    await waitFor(() => !existsSync(target), { what: `the partial file ${target} to be deleted` });
    const s = await viewerState(page);
    assert.equal(s.filesMessage, '');
  }, page));

  it('shows the error the device gives for a folder it cannot read', () => rig.guard('ls error', async () => {
    await waitAdmitted(page);
    const gone = join(home, 'Gone');
    mkdirSync(gone);
    await showHome(page, home);
    await refreshUntil(page, 'Gone');
    await showFolder(page, gone);
    // The folder goes away under the panel, which then reads it again.
    rmSync(gone, { recursive: true });
    await page.click('#files-refresh');
    const msg = await waitFor(async () => (await viewerState(page)).filesMessage, { what: 'an error in the panel' });
    assert.match(msg, /^フォルダを開けませんでした（.*Gone）: \S/);
    assert.equal(await page.isVisible('#files-msg'), true);
  }, page));
});
