'use strict';
// Serves the browser viewer's files from one folder. Paths are decoded,
// normalised and resolved (symbolic links included) and must stay inside the
// folder; anything else is 404. Without an index.html, "/" shows a short
// placeholder page.

const fs = require('node:fs');
const path = require('node:path');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.htm': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.webmanifest': 'application/manifest+json',
};

const PLACEHOLDER = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>ORV Remote development server</title></head>
<body><h1>ORV Remote development server</h1>
<p>The browser viewer is not installed yet (no index.html in web/viewer).</p>
<p>Enrolled devices: <a href="/api/v1/devices">/api/v1/devices</a></p>
</body></html>
`;

function contentType(file) {
  return TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
}

function notFound(res) {
  const body = 'not found\n';
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

class StaticFiles {
  constructor(root) {
    this.root = path.resolve(root);
  }

  // Maps a URL path to a file inside the root, or null.
  resolve(urlPath) {
    let decoded;
    try {
      decoded = decodeURIComponent(urlPath);
    } catch {
      return null;
    }
    if (decoded.includes('\0') || decoded.includes('\\')) return null;
    const segments = decoded.split('/');
    if (segments.some((s) => s === '..' || (s.startsWith('.') && s !== ''))) return null;
    let realRoot;
    try {
      realRoot = fs.realpathSync(this.root);
    } catch {
      return null;
    }
    let file = path.join(realRoot, ...segments);
    let real;
    try {
      real = fs.realpathSync(file);
    } catch {
      return null;
    }
    const rel = path.relative(realRoot, real);
    if (rel.startsWith('..') || path.isAbsolute(rel)) return null;
    let st = fs.statSync(real);
    if (st.isDirectory()) {
      file = path.join(real, 'index.html');
      try {
        real = fs.realpathSync(file);
        st = fs.statSync(real);
      } catch {
        return null;
      }
      const rel2 = path.relative(realRoot, real);
      if (rel2.startsWith('..') || path.isAbsolute(rel2)) return null;
    }
    return st.isFile() ? real : null;
  }

  handle(req, res, url) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD', 'Content-Length': 0 });
      res.end();
      return;
    }
    const file = this.resolve(url.pathname);
    if (!file) {
      if (url.pathname === '/' || url.pathname === '/index.html') {
        const body = Buffer.from(PLACEHOLDER, 'utf8');
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length, 'Cache-Control': 'no-cache' });
        res.end(req.method === 'HEAD' ? undefined : body);
        return;
      }
      notFound(res);
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        notFound(res);
        return;
      }
      res.writeHead(200, {
        'Content-Type': contentType(file),
        'Content-Length': data.length,
        'Cache-Control': 'no-cache',
        'X-Content-Type-Options': 'nosniff',
      });
      res.end(req.method === 'HEAD' ? undefined : data);
    });
  }
}

module.exports = { StaticFiles, contentType };
