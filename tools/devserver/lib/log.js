'use strict';
// Concise line logger on stdout: "YYYY/MM/DD hh:mm:ss message".

let quiet = false;

function pad(n) {
  return String(n).padStart(2, '0');
}

function stamp(d = new Date()) {
  return `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function info(msg) {
  if (!quiet) process.stdout.write(`${stamp()} ${msg}\n`);
}

function setQuiet(q) {
  quiet = !!q;
}

// Shortens untrusted text before it goes into a log line.
function clip(text, max = 80) {
  const s = String(text).replace(/[\x00-\x1f\x7f]/g, '?');
  return s.length > max ? `${s.slice(0, max)}...` : s;
}

module.exports = { info, setQuiet, clip, stamp };
