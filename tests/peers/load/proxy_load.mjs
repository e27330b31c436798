// Drives the proxy with many requests at once over both wires, half of them streamed, and
// prints one JSON summary line at the end: how many requests the proxy answered (a status line
// came back), how many of those answers arrived whole, and how many never got an answer (the
// connection was refused or closed first), with the statuses seen.
//
//   node proxy_load.mjs <proxy base URL> <requests> <concurrency> [agent prefix] [fresh]
// With "fresh" every request has a connection of its own; otherwise connections are kept alive.
// Request i goes to OpenAI Chat Completions when i is even, Anthropic Messages when odd, and is
// streamed when (i >> 1) is odd. With concurrency equal to the number of requests all are sent
// at once.
import http from 'node:http';

const [base, total, concurrency, prefix, fresh] = [process.argv[2], Number(process.argv[3]),
  Number(process.argv[4]), process.argv[5] ?? 'load', process.argv[6] === 'fresh'];
const url = new URL(base);
const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });

const summary = { requests: total, issued: 0, answered: 0, whole: 0, unanswered: 0, statuses: {}, errors: {} };

function one(i) {
  ++summary.issued;
  const anthropic = i % 2 === 1;
  const stream = ((i >> 1) % 2) === 1;
  const body = anthropic
    ? { model: 'claude-sonnet-4-5', max_tokens: 64, stream, messages: [{ role: 'user', content: `hello ${i}` }] }
    : { model: 'gpt-4o', stream, ...(stream ? { stream_options: { include_usage: true } } : {}),
      messages: [{ role: 'user', content: `hello ${i}` }] };
  const text = JSON.stringify(body);
  const headers = {
    'content-type': 'application/json', 'content-length': Buffer.byteLength(text),
    'quillbeck-agent': `${prefix}-${i % 10}`,
    ...(anthropic ? { 'x-api-key': 'sk-ant-test', 'anthropic-version': '2023-06-01' }
      : { authorization: 'Bearer sk-test' }),
  };
  return new Promise((resolve) => {
    const req = http.request({
      host: url.hostname, port: url.port, agent: fresh ? false : agent, method: 'POST', headers,
      path: anthropic ? '/v1/messages' : '/v1/chat/completions',
    }, (res) => {
      ++summary.answered;
      summary.statuses[res.statusCode] = (summary.statuses[res.statusCode] ?? 0) + 1;
      let got = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { got += c; });
      res.on('end', () => {
        const done = !stream || got.includes('[DONE]') || got.includes('message_stop');
        if (res.statusCode === 200 && done) ++summary.whole;
        resolve();
      });
      res.on('error', () => resolve());
      res.on('aborted', () => resolve());
    });
    req.setTimeout(120000, () => req.destroy(new Error('timeout')));
    req.on('error', (e) => {
      // An error after the answer's head is a cut answer, still answered; before it, none.
      if (!req.res) {
        // A closed listener: the daemon is gone, so no request after this one is sent.
        if (e.code === 'ECONNREFUSED') next = total;
        ++summary.unanswered;
        summary.errors[e.code ?? e.message] = (summary.errors[e.code ?? e.message] ?? 0) + 1;
      }
      resolve();
    });
    req.end(text);
  });
}

let next = 0;
async function worker() {
  while (next < total) await one(next++);
}
await Promise.all(Array.from({ length: Math.min(concurrency, total) }, worker));
agent.destroy();
console.log(JSON.stringify(summary));
