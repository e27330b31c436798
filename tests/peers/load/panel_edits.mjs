// Edits the daemon's files through the panel, one loop per file, all loops at once, until it is
// killed: a cap (caps.toml), the labels (labels.toml), the gateway (gateway.toml), the alert
// settings (config.toml) and new keys (auth.toml). Values alternate between two settings, so
// that after two answers every whole version a file can have has been seen. After each answer
// it reads the file and appends a JSON line to <log>:
//   {"file":"caps.toml","text":"..."}       a version the daemon wrote (or the first one)
//   {"file":"caps.toml","ack":7}            the answer to edit 7 came
//   {"file":"auth.toml","key":"load-key-3"} a key the daemon confirmed
//   {"file":"auth.toml","inflight":"load-key-4"} a key asked for, not yet confirmed
//
//   node panel_edits.mjs <panel base URL> <data dir> <log> <csrf token> [key prefix]
// New keys are named <key prefix><n> (default "load-key-").
import fs from 'node:fs';
import http from 'node:http';

const [base, dir, log, csrf, keyPrefix = 'load-key-'] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
const url = new URL(base);

function call(method, path, body) {
  const text = JSON.stringify(body);
  return new Promise((resolve) => {
    const req = http.request({
      host: url.hostname, port: url.port, agent, method, path,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text),
        'x-csrf-token': csrf },
    }, (res) => {
      let got = '';
      res.on('data', (c) => { got += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: got }));
      res.on('error', () => resolve({ status: 0, body: '' }));
    });
    req.on('error', () => resolve({ status: 0, body: '' }));
    req.end(text);
  });
}

const seen = new Map();
function record(file) {
  let text;
  try { text = fs.readFileSync(`${dir}/${file}`, 'utf8'); } catch { return; }
  const known = seen.get(file) ?? new Set();
  seen.set(file, known);
  if (known.has(text)) return;
  known.add(text);
  fs.appendFileSync(log, `${JSON.stringify({ file, text })}\n`);
}

const edits = {
  'caps.toml': (i) => ['POST', '/api/caps',
    { id: 'load-cap', period: '1d', limit_cents: i % 2 ? 50000000 : 60000000, action: 'alert' }],
  'labels.toml': (i) => ['PUT', '/api/labels', { '/usr/bin/load-agent': i % 2 ? 'Load A' : 'Load B' }],
  'gateway.toml': (i) => ['PUT', '/api/gateway', {
    pool: [{ name: 'load-pool', wire: 'openai', member: [{ base_url: 'http://127.0.0.1:9', weight: 1 + (i % 2) }] }],
    rule: [{ match: { model: 'load-gateway-*' }, pool: 'load-pool' }],
  }],
  'config.toml': (i) => ['PUT', '/api/config/alerts', { webhook_url: `http://127.0.0.1:9/hook-${i % 2}` }],
};

async function file_loop(file) {
  record(file);
  for (let i = 0; ; ++i) {
    const [method, path, body] = edits[file](i);
    const r = await call(method, path, body);
    if (r.status === 200) {
      record(file);
      fs.appendFileSync(log, `${JSON.stringify({ file, ack: i })}\n`);
    }
    else if (r.status === 0) return;
    else fs.appendFileSync(log, `${JSON.stringify({ file, refused: r.status, body: r.body })}\n`);
  }
}

async function key_loop() {
  record('auth.toml');
  for (let i = 0; ; ++i) {
    const id = `${keyPrefix}${i}`;
    fs.appendFileSync(log, `${JSON.stringify({ file: 'auth.toml', inflight: id })}\n`);
    const r = await call('POST', '/api/keys', { id });
    if (r.status === 200) fs.appendFileSync(log, `${JSON.stringify({ file: 'auth.toml', key: id })}\n`);
    else if (r.status === 0) return;
    else fs.appendFileSync(log, `${JSON.stringify({ file: 'auth.toml', refused: r.status, body: r.body })}\n`);
  }
}

await Promise.all([...Object.keys(edits).map(file_loop), key_loop()]);
