'use strict';
// Update downloads: the published program is served over https only, with a
// self-signed certificate the server makes for itself in its data folder
// (agents trust it only when told to, through ORV_EXTRA_CA_FILE).

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const log = require('./log');

// Makes (once) and returns the certificate and key files for 127.0.0.1 and localhost.
function ensureCertificate(dataDir) {
  const dir = path.join(dataDir, 'tls');
  const cert = path.join(dir, 'downloads-cert.pem');
  const key = path.join(dir, 'downloads-key.pem');
  if (!fs.existsSync(cert) || !fs.existsSync(key)) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-days', '3650', '-subj', '/CN=orv-devserver downloads',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-keyout', key, '-out', cert,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    fs.chmodSync(key, 0o600);
    log.info(`made a self-signed download certificate ${cert}`);
  }
  return { certFile: cert, keyFile: key };
}

// An update published from the command line: the program file, its version
// and platform; the digest is taken when published.
function publication({ file, version, platform }) {
  if (!/^\d+(\.\d+)*$/.test(version)) throw new Error(`bad update version "${version}": dotted numbers only`);
  if (!/^[A-Za-z0-9_.-]{1,32}$/.test(platform)) throw new Error(`bad update platform "${platform}"`);
  const abs = path.resolve(file);
  const sha256 = crypto.createHash('sha256').update(fs.readFileSync(abs)).digest('hex');
  return { platform, version, file: abs, sha256, url: '', notes: '' };
}

// The address under which `offer` (with a file) is downloaded.
function downloadPath(offer) {
  return `/downloads/${offer.sha256}/${encodeURIComponent(path.basename(offer.file))}`;
}

// Serves the file of the current offer (from `getOffer()`) at its download path.
function handleDownload(req, res, getOffer) {
  const offer = getOffer();
  let url;
  try {
    url = new URL(req.url, 'https://localhost');
  } catch {
    url = null;
  }
  const notFound = () => {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('not found\n');
  };
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { Allow: 'GET', 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('use GET\n');
    return;
  }
  if (!url || !offer || !offer.file || url.pathname !== downloadPath(offer)) return notFound();
  let st;
  try {
    st = fs.statSync(offer.file);
  } catch {
    return notFound();
  }
  res.writeHead(200, {
    'Content-Type': 'application/octet-stream',
    'Content-Length': st.size,
    'Cache-Control': 'no-store',
  });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const stream = fs.createReadStream(offer.file);
  stream.on('error', () => res.destroy());
  stream.pipe(res);
  log.info(`download of ${path.basename(offer.file)} ${offer.version} by ${req.socket.remoteAddress}`);
}

module.exports = { ensureCertificate, publication, downloadPath, handleDownload };
