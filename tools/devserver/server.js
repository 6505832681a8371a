#!/usr/bin/env node
'use strict';
// Development control server for the ORV Remote host agent.
// Usage: node server.js [--host 127.0.0.1] [--port 8080] [--data ./devdata]
//                       [--config FILE] [--static DIR] [--allow-any-origin] [--quiet] ...

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const log = require('./lib/log');
const { DevServer } = require('./lib/server');
const { publication } = require('./lib/downloads');

const USAGE = `usage: node server.js [options]
  --host ADDR          address to listen on (default 127.0.0.1)
  --port N             port (default 8080; 0 picks a free one)
  --data DIR           data folder (default ./devdata)
  --config FILE        settings file (default DATA/config.json)
  --static DIR         browser viewer folder (default ../../web/viewer)
  --allow-any-origin   accept viewer sockets from pages of any origin
  --heartbeat-sec N    ping every socket each N seconds (default 30)
  --relay-wait-sec N   close a relay side left without partner after N s (default 120)
  --relay-max-mb N     close a relay once one side has sent N MiB (default: no limit)
  --https-host ADDR    also serve over https on this address (for viewers on
                       other machines: browsers give WebCrypto only to https
                       pages or localhost); needs --tls-cert and --tls-key
  --https-port N       its port (default 8443; 0 picks a free one)
  --tls-cert FILE      PEM certificate chain for --https-host
  --tls-key FILE       PEM private key for --https-host
  --downloads-port N   serve update downloads over https on --host at port N
                       (0 picks a free one) with a self-signed certificate
                       made in DATA/tls/ (agents trust it only through
                       ORV_EXTRA_CA_FILE)
  --publish FILE       offer FILE as an update (signed with the server key,
                       downloaded from the https listener; implies
                       --downloads-port 0 unless given)
  --publish-version V  its version (dotted numbers), required with --publish
  --publish-platform P its platform (default linux)
  --quiet              log nothing but the listening lines
  --help               this text`;

function main() {
  let args;
  try {
    ({ values: args } = parseArgs({
      options: {
        host: { type: 'string', default: '127.0.0.1' },
        port: { type: 'string', default: '8080' },
        data: { type: 'string', default: './devdata' },
        config: { type: 'string' },
        static: { type: 'string' },
        'allow-any-origin': { type: 'boolean', default: false },
        'heartbeat-sec': { type: 'string', default: '30' },
        'relay-wait-sec': { type: 'string', default: '120' },
        'relay-max-mb': { type: 'string', default: '0' },
        'https-host': { type: 'string' },
        'https-port': { type: 'string', default: '8443' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        'downloads-port': { type: 'string' },
        publish: { type: 'string' },
        'publish-version': { type: 'string' },
        'publish-platform': { type: 'string', default: 'linux' },
        quiet: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
      strict: true,
    }));
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  const port = Number(args.port);
  if (!/^\d+$/.test(args.port) || port > 65535) {
    process.stderr.write(`bad --port ${args.port}\n`);
    process.exit(2);
  }
  const seconds = (name) => {
    const v = Number(args[name]);
    if (!/^\d+(\.\d+)?$/.test(args[name]) || v <= 0 || v > 86400) {
      process.stderr.write(`bad --${name} ${args[name]}\n`);
      process.exit(2);
    }
    return Math.round(v * 1000);
  };
  let tls;
  if (args['https-host'] !== undefined) {
    const httpsPort = Number(args['https-port']);
    if (!/^\d+$/.test(args['https-port']) || httpsPort > 65535) {
      process.stderr.write(`bad --https-port ${args['https-port']}\n`);
      process.exit(2);
    }
    if (!args['tls-cert'] || !args['tls-key']) {
      process.stderr.write('--https-host needs --tls-cert and --tls-key\n');
      process.exit(2);
    }
    try {
      tls = {
        host: args['https-host'],
        port: httpsPort,
        cert: fs.readFileSync(args['tls-cert']),
        key: fs.readFileSync(args['tls-key']),
      };
    } catch (err) {
      process.stderr.write(`devserver: ${err.message}\n`);
      process.exit(2);
    }
  }
  let downloads;
  if (args['downloads-port'] !== undefined || args.publish !== undefined) {
    const p = args['downloads-port'] === undefined ? '0' : args['downloads-port'];
    if (!/^\d+$/.test(p) || Number(p) > 65535) {
      process.stderr.write(`bad --downloads-port ${p}\n`);
      process.exit(2);
    }
    downloads = { host: args.host, port: Number(p) };
  }
  let publish;
  if (args.publish !== undefined) {
    if (!args['publish-version']) {
      process.stderr.write('--publish needs --publish-version\n');
      process.exit(2);
    }
    try {
      publish = publication({ file: args.publish, version: args['publish-version'], platform: args['publish-platform'] });
    } catch (err) {
      process.stderr.write(`devserver: ${err.message}\n`);
      process.exit(2);
    }
  }
  const heartbeatMs = seconds('heartbeat-sec');
  const relayWaitMs = seconds('relay-wait-sec');
  const relayMaxMb = Number(args['relay-max-mb']);
  if (!Number.isFinite(relayMaxMb) || relayMaxMb < 0) {
    process.stderr.write('devserver: --relay-max-mb must be a number of MiB (0: no limit)\n');
    process.exit(2);
  }
  log.setQuiet(args.quiet);
  const server = new DevServer({
    host: args.host,
    port,
    dataDir: args.data,
    configFile: args.config,
    staticDir: args.static ? path.resolve(args.static) : undefined,
    allowAnyOrigin: args['allow-any-origin'],
    heartbeatMs,
    relayWaitMs,
    relayMaxBytes: relayMaxMb > 0 ? Math.round(relayMaxMb * 1024 * 1024) : Infinity,
    tls,
    downloads,
    publish,
  });
  server.start().then(({ url, httpsUrl, downloadsUrl, downloadsCert }) => {
    process.stdout.write(`devserver listening on ${url}\n`);
    if (httpsUrl) process.stdout.write(`devserver listening for viewers on ${httpsUrl}\n`);
    if (downloadsUrl) process.stdout.write(`devserver downloads on ${downloadsUrl} (certificate ${downloadsCert})\n`);
    if (publish) log.info(`publishing ${publish.file} as ${publish.platform} ${publish.version} (sha256 ${publish.sha256})`);
    log.info(`data ${server.dataDir}, server key ${server.store.publicKeyB64}`);
  }, (err) => {
    process.stderr.write(`devserver: ${err.message}\n`);
    process.exit(1);
  });
  const shutdown = (sig) => {
    log.info(`${sig}: stopping`);
    server.stop().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGINT', () => shutdown('SIGINT'));
  process.on('SIGTERM', () => shutdown('SIGTERM'));
}

main();
