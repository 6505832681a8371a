// A scripted viewer for the WebRTC layer's tests: headless Chromium offers a
// connection with the four data channels and receive-only video and audio,
// and talks to the test over JSON lines.
//
// Out (stdout): {"t":"ready"} {"t":"offer","sdp"} {"t":"ice","c":{...}}
//   {"t":"state","s"} {"t":"open","label"} {"t":"msg","label","text"|"bin"(base64)}
//   {"t":"stats","framesDecoded","audioPackets","pair":{...}} {"t":"closed"} {"t":"error","e"}
//   {"t":"unexpected","label"} (a data channel the host opened)
// In (stdin): {"t":"answer","sdp"} {"t":"ice","c"} {"t":"send","label","text"|"bin"}
//   {"t":"stats"} {"t":"close"} {"t":"kill"}
'use strict';

const http = require('http');
const readline = require('readline');
const { chromium } = require('playwright-core');

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function main() {
  const server = await chromium.launchServer({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
    ],
  });
  const browserPid = server.process().pid;
  const browser = await chromium.connect(server.wsEndpoint());
  const page = await browser.newPage();
  // getUserMedia needs a secure context: a page from a loopback server is one.
  const site = http.createServer((req, res) => res.end('<!doctype html><title>viewer</title>'));
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
  site.close();
  await page.exposeFunction('emit', emit);
  // VIEWER_CONFIG: an RTCConfiguration as JSON (ICE servers, transport policy).
  const config = JSON.parse(process.env.VIEWER_CONFIG || '{"iceServers":[]}');
  await page.evaluate(async (config) => {
    // With a media permission Chromium offers host candidates as plain
    // addresses (loopback too) instead of mDNS names.
    const media = await navigator.mediaDevices.getUserMedia({ audio: true });
    media.getTracks().forEach((t) => t.stop());
    const pc = new RTCPeerConnection(config);
    window.pc = pc;
    window.channels = {};
    const b64 = (buf) => {
      let s = '';
      for (const x of new Uint8Array(buf)) s += String.fromCharCode(x);
      return btoa(s);
    };
    for (const label of ['ctrl', 'input', 'file', 'video']) {
      const ch = pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      window.channels[label] = ch;
      ch.onopen = () => window.emit({ t: 'open', label });
      ch.onmessage = (ev) => {
        if (typeof ev.data === 'string') window.emit({ t: 'msg', label, text: ev.data });
        else window.emit({ t: 'msg', label, bin: b64(ev.data) });
      };
    }
    // The host opens no channel the viewer could see.
    pc.ondatachannel = (ev) => window.emit({ t: 'unexpected', label: ev.channel.label });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.onicecandidate = (ev) => { if (ev.candidate) window.emit({ t: 'ice', c: ev.candidate.toJSON() }); };
    pc.onconnectionstatechange = () => window.emit({ t: 'state', s: pc.connectionState });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    window.emit({ t: 'offer', sdp: pc.localDescription.sdp });

    window.handle = async (m) => {
      try {
        if (m.t === 'answer') {
          await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        } else if (m.t === 'ice') {
          await pc.addIceCandidate(m.c);
        } else if (m.t === 'send') {
          const ch = window.channels[m.label];
          if (m.text !== undefined) ch.send(m.text);
          else ch.send(Uint8Array.from(atob(m.bin), (c) => c.charCodeAt(0)));
        } else if (m.t === 'stats') {
          const stats = await pc.getStats();
          let framesDecoded = 0, audioPackets = 0, pair = null;
          const byId = {};
          stats.forEach((r) => { byId[r.id] = r; });
          stats.forEach((r) => {
            if (r.type === 'inbound-rtp' && r.kind === 'video') framesDecoded += r.framesDecoded || 0;
            if (r.type === 'inbound-rtp' && r.kind === 'audio') audioPackets += r.packetsReceived || 0;
            if (r.type === 'transport' && r.selectedCandidatePairId) {
              const p = byId[r.selectedCandidatePairId];
              if (p) {
                const l = byId[p.localCandidateId], rm = byId[p.remoteCandidateId];
                pair = {
                  local: l && l.address, localType: l && l.candidateType,
                  remote: rm && rm.address, remoteType: rm && rm.candidateType,
                };
              }
            }
          });
          window.emit({ t: 'stats', framesDecoded, audioPackets, pair });
        } else if (m.t === 'close') {
          pc.close();
          window.emit({ t: 'closed' });
        }
      } catch (e) {
        window.emit({ t: 'error', e: String(e) });
      }
    };
  }, config);
  emit({ t: 'ready' });

  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let m;
    try { m = JSON.parse(line); } catch { continue; }
    if (m.t === 'kill') {
      // The whole browser vanishes at once, as when a viewer's machine dies.
      try { process.kill(browserPid, 'SIGKILL'); } catch {}
      emit({ t: 'killed' });
      process.exit(0);
    }
    await page.evaluate((msg) => window.handle(msg), m);
  }
  await browser.close().catch(() => {});
  await server.close().catch(() => {});
}

main().catch((e) => {
  emit({ t: 'error', e: String(e && e.stack || e) });
  process.exit(1);
});
