// The peer stack of the panel benchmark, built the way web terminals usually are:
// node-pty runs a shell on a pseudo-terminal, a ws WebSocket carries its output as
// text frames to a page, and the page writes each frame into xterm.js.
//
//   node server.mjs <xterm folder> <shell folder>
//
// Prints "peer listening <port>" once it serves. The page at / takes the query
// width and height (the emulator's box in CSS pixels, so it fits to the same grid as
// the panel) and offers window.peer.run(command, mark), which resolves with the
// milliseconds from sending the command to xterm.js having parsed the output up to
// and including mark; peer.busy(command) runs a command in a second emulator of the page
// (hidden, like a panel tab behind the front one) on a socket and shell of its own, and
// peer.calm() ends it. Options of the emulator are the panel's. When the benchmark's
// keystroke watch is in the page (window.bench), the socket notes when an echo arrives.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const [xtermDir, cwd] = process.argv.slice(2);
const css = readFileSync(path.join(xtermDir, 'xterm.css'), 'utf8');
const js = readFileSync(path.join(xtermDir, 'xterm.js'), 'utf8');
const fit = readFileSync(path.join(xtermDir, 'addon-fit.js'), 'utf8');
const inline = (t) => t.replace(/<\/(script)/gi, '<\\/$1');

const PAGE_SCRIPT = `
(function () {
  const q = new URLSearchParams(location.search);
  const box = document.getElementById('box');
  box.style.width = (q.get('width') || 1300) + 'px';
  box.style.height = (q.get('height') || 260) + 'px';
  const term = new Terminal({ fontFamily: q.get('font') || 'ui-monospace, monospace', fontSize: 12.5,
    lineHeight: 1.25, cursorBlink: true, scrollback: 5000, macOptionIsMeta: true });
  const fitter = new FitAddon.FitAddon();
  term.loadAddon(fitter);
  term.open(box);
  fitter.fit();
  let watch = null;
  const ws = new WebSocket('ws://' + location.host + '/pty?cols=' + term.cols + '&rows=' + term.rows);
  ws.onmessage = (e) => {
    const data = e.data;
    const pending = window.bench && window.bench.pending;
    if (pending && pending.arrived === null) pending.arrived = performance.now();
    if (watch && !watch.seen) {
      watch.tail = (watch.tail + data).slice(-128);
      if (watch.tail.includes(watch.mark)) {
        watch.seen = true;
        const w = watch;
        term.write(data, () => w.done(performance.now() - w.t0));
        return;
      }
    }
    term.write(data);
  };
  term.onData((d) => ws.readyState === 1 && ws.send(d));
  const open = new Promise((resolve) => { ws.onopen = resolve; });
  let busy = null;
  window.peer = {
    ready: () => open.then(() => 1),
    size: () => [term.cols, term.rows],
    busy: (command) => {
      const hidden = document.createElement('div');
      hidden.style.display = 'none';
      document.body.appendChild(hidden);
      const other = new Terminal({ cols: term.cols, rows: term.rows, fontFamily: term.options.fontFamily,
        fontSize: 12.5, lineHeight: 1.25, cursorBlink: true, scrollback: 5000, macOptionIsMeta: true });
      other.open(hidden);
      const socket = new WebSocket('ws://' + location.host + '/pty?cols=' + term.cols + '&rows=' + term.rows);
      socket.onmessage = (e) => other.write(e.data);
      busy = { hidden, other, socket };
      return new Promise((resolve) => { socket.onopen = () => { socket.send(command); resolve(1); }; });
    },
    calm: () => {
      if (!busy) return 0;
      busy.socket.close();
      busy.other.dispose();
      busy.hidden.remove();
      busy = null;
      return 1;
    },
    run: (command, mark) => open.then(() => new Promise((done) => {
      watch = { mark, tail: '', seen: false, done, t0: performance.now() };
      ws.send(command);
    })),
  };
})();
`;

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>peer</title>
<style>${css}</style><style>html,body{margin:0;background:#1d1f1d}#box{position:fixed;left:12px;bottom:6px}</style>
<script>${inline(js)}</script><script>${inline(fit)}</script></head>
<body><div id="box"></div><script>${inline(PAGE_SCRIPT)}</script></body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(PAGE);
});
const wss = new WebSocketServer({ server, path: '/pty' });
wss.on('connection', (ws, req) => {
  const q = new URL(req.url, 'http://x').searchParams;
  const shell = pty.spawn('/bin/bash', ['--norc', '--noprofile'], {
    name: 'xterm-256color', cols: Number(q.get('cols')) || 80, rows: Number(q.get('rows')) || 24, cwd,
    env: { ...process.env, TERM: 'xterm-256color', PS1: '$ ' },
  });
  shell.onData((d) => { if (ws.readyState === 1) ws.send(d); });
  ws.on('message', (m) => shell.write(m.toString()));
  ws.on('close', () => shell.kill());
});
server.listen(0, '127.0.0.1', () => console.log('peer listening ' + server.address().port));
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => process.exit(0));
