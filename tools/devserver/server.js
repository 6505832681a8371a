#!/usr/bin/env node
'use strict';
// Development control server for the ORV Remote host agent.
// Usage: node server.js [--host 127.0.0.1] [--port 8080] [--data ./devdata]
//                       [--config FILE] [--static DIR] [--allow-any-origin] [--quiet] ...

const path = require('node:path');
const { parseArgs } = require('node:util');
const log = require('./lib/log');
const { DevServer } = require('./lib/server');

const USAGE = `usage: node server.js [options]
  --host ADDR          address to listen on (default 127.0.0.1)
  --port N             port (default 8080; 0 picks a free one)
  --data DIR           data folder (default ./devdata)
  --config FILE        settings file (default DATA/config.json)
  --static DIR         browser viewer folder (default ../../web/viewer)
  --allow-any-origin   accept viewer sockets from pages of any origin
  --heartbeat-sec N    ping every socket each N seconds (default 30)
  --relay-wait-sec N   close a relay side left without partner after N s (default 120)
  --quiet              log nothing but the listening line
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
  const heartbeatMs = seconds('heartbeat-sec');
  const relayWaitMs = seconds('relay-wait-sec');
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
  });
  server.start().then(({ url }) => {
    process.stdout.write(`devserver listening on ${url}\n`);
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
