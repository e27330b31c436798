// An OTLP/HTTP metrics collector for tests: it listens on 127.0.0.1 (a free port, printed as
// "port=<n>" on standard output), decodes every request body with the OTLP protobuf definitions
// of @opentelemetry/otlp-transformer (JSON bodies through the protobuf JSON mapping, binary ones
// as protobuf) and appends one JSON line per request to the output file:
//   {"method","path","content_type","at_ms","headers","request"} or, when decoding failed,
//   {"method","path","content_type","at_ms","headers","error"}.
// A JSON body is read strictly: a member the message type does not define is an error.
//
// Usage: node sink.cjs --out FILE [--status N] [--fail-first N] [--delay-ms N]
//   --status      the status of every answer (default 200)
//   --fail-first  answer only the first N requests with --status, later ones with 200
//   --delay-ms  how long to wait before answering (default 0)
'use strict';
const fs = require('fs');
const http = require('http');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const Request = root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest;

const args = process.argv.slice(2);
function arg(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const out = arg('--out');
const status = Number(arg('--status', '200'));
const failFirst = Number(arg('--fail-first', '-1'));
const delayMs = Number(arg('--delay-ms', '0'));
let answered = 0;
if (!out) {
  process.stderr.write('--out is required\n');
  process.exit(2);
}

const kToObject = { longs: String, enums: Number, bytes: String, defaults: true, arrays: true };

// The members of `given` that `known` (the same value after a round trip through the message
// type) lacks, as dotted paths.
function unknownMembers(given, known, path, found) {
  if (Array.isArray(given)) {
    given.forEach((v, i) => unknownMembers(v, Array.isArray(known) ? known[i] : undefined,
                                           `${path}[${i}]`, found));
  } else if (given !== null && typeof given === 'object') {
    for (const key of Object.keys(given)) {
      const at = path ? `${path}.${key}` : key;
      if (known === null || typeof known !== 'object' || !(key in known)) {
        found.push(at);
      } else {
        unknownMembers(given[key], known[key], at, found);
      }
    }
  }
  return found;
}

function decode(contentType, body) {
  if (contentType.startsWith('application/json')) {
    const given = JSON.parse(body.toString('utf8'));
    const message = Request.fromObject(given);
    const problem = Request.verify(message);
    if (problem) throw new Error(problem);
    const decoded = Request.toObject(Request.decode(Request.encode(message).finish()), kToObject);
    const unknown = unknownMembers(given, decoded, '', []);
    if (unknown.length) throw new Error(`unknown members: ${unknown.join(', ')}`);
    return decoded;
  }
  if (contentType.startsWith('application/x-protobuf')) {
    return Request.toObject(Request.decode(body), kToObject);
  }
  throw new Error(`unexpected content type ${contentType}`);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= 16 * 1024 * 1024) chunks.push(c);
  });
  req.on('end', () => {
    const record = {
      method: req.method,
      path: req.url,
      content_type: req.headers['content-type'] || '',
      at_ms: Date.now(),
      headers: req.headers,
    };
    try {
      record.request = decode(record.content_type, Buffer.concat(chunks));
    } catch (e) {
      record.error = String(e && e.message ? e.message : e);
    }
    fs.appendFileSync(out, JSON.stringify(record) + '\n');
    const code = failFirst < 0 || answered < failFirst ? status : 200;
    answered += 1;
    setTimeout(() => {
      res.writeHead(code, { 'content-type': 'application/json' });
      res.end('{}');
    }, delayMs);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port=${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
