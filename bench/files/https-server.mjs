// The reference for the file-transfer benchmark: a loopback HTTPS server that
// sends one file on GET and reads (and throws away) a request body on PUT.
//
//   node https-server.mjs KEY CERT FILE
//
// Prints "listening PORT" once it accepts connections on 127.0.0.1.
import { createReadStream, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:https';

const [key, cert, file] = process.argv.slice(2);
const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
  if (req.method === 'PUT') {
    let n = 0;
    req.on('data', (d) => { n += d.length; });
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(`${n}\n`);
    });
    return;
  }
  const size = statSync(file).size;
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
  createReadStream(file, { highWaterMark: 1 << 20 }).pipe(res);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
