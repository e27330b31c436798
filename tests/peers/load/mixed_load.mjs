// Mixed load on every face of the daemon for a while, then one JSON summary line: the proxy
// (both wires, half streamed, some requests on connections of their own), the SDK socket
// (policy checks, spend reports, health), the panel (listings and spend queries) and the live
// feed (WebSocket subscribers that come and go).
//
//   node mixed_load.mjs <proxy base> <panel base> <sdk socket> <sdk token> <seconds>
import http from 'node:http';
import WebSocket from 'ws';

const [proxyBase, panelBase, socketPath, token, seconds] = process.argv.slice(2);
const until = Date.now() + Number(seconds) * 1000;
const proxyUrl = new URL(proxyBase);
const panelUrl = new URL(panelBase);
const keep = new http.Agent({ keepAlive: true, maxSockets: 64 });
const sdkAgent = new http.Agent({ keepAlive: true, socketPath, maxSockets: 8 });
const summary = { proxy: 0, sdk: 0, sdk_refused: 0, panel: 0, feeds: 0, feed_messages: 0, failures: {} };

function fail(kind, what) {
  const k = `${kind}: ${what}`;
  summary.failures[k] = (summary.failures[k] ?? 0) + 1;
}

function request(options, body, kind, okStatus = (s) => s < 300) {
  return new Promise((resolve) => {
    const req = http.request(options, (res) => {
      res.resume();
      res.on('end', () => {
        if (okStatus(res.statusCode)) ++summary[kind];
        else fail(kind, res.statusCode);
        resolve();
      });
      res.on('error', () => { fail(kind, 'cut'); resolve(); });
    });
    req.setTimeout(60000, () => req.destroy(new Error('timeout')));
    req.on('error', (e) => { fail(kind, e.code ?? e.message); resolve(); });
    req.end(body);
  });
}

async function proxyWorker(w) {
  for (let i = w; Date.now() < until; i += 16) {
    const anthropic = i % 2 === 1;
    const stream = ((i >> 1) % 2) === 1;
    const body = JSON.stringify(anthropic
      ? { model: 'claude-sonnet-4-5', max_tokens: 64, stream, messages: [{ role: 'user', content: 'hi' }] }
      : { model: 'gpt-4o', stream, messages: [{ role: 'user', content: 'hi' }] });
    await request({
      host: proxyUrl.hostname, port: proxyUrl.port, method: 'POST',
      agent: i % 8 === 0 ? false : keep,  // now and then a connection of its own
      path: anthropic ? '/v1/messages' : '/v1/chat/completions',
      headers: { 'content-type': 'application/json', 'quillbeck-agent': `mixed-${i % 5}`,
        ...(anthropic ? { 'x-api-key': 'k', 'anthropic-version': '2023-06-01' } : { authorization: 'Bearer k' }) },
    }, body, 'proxy');
  }
}

async function sdkWorker(w) {
  for (let i = w; Date.now() < until; i += 4) {
    const headers = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
    if (i % 3 === 0) {
      await request({ agent: sdkAgent, method: 'POST', path: '/v1/policy/check', headers },
        JSON.stringify({ agent_id: `sdk-${i % 5}`, provider: 'openai', model: 'gpt-4o', estimated_cost_cents: 1 }), 'sdk');
    } else if (i % 3 === 1) {
      await request({ agent: sdkAgent, method: 'POST', path: '/v1/spend/observe', headers },
        JSON.stringify({ agent_id: `sdk-${i % 5}`, provider: 'openai', source: 'sdk_ts', estimated_cost_cents: 1,
          decision: 'allowed', outcome: 'success', model: 'gpt-4o', input_tokens: 3, output_tokens: 4 }), 'sdk',
        // A report the audit queue cannot take at once is refused (503) for the caller to send
        // again: backpressure by design when the machine is too busy for the writer.
        (s) => { if (s === 503) ++summary.sdk_refused; return s < 300 || s === 503; });
    } else {
      // A health probe that finds the policy engine slow answers 503 by design.
      await request({ agent: sdkAgent, method: 'GET', path: '/v1/health', headers }, undefined, 'sdk',
        (s) => s === 200 || s === 503);
    }
  }
}

const panelPaths = ['/api/spend/recent', '/api/caps', '/api/spend/per_agent', '/api/health',
  '/api/spend/by_model', '/api/kill_switch'];
async function panelWorker(w) {
  for (let i = w; Date.now() < until; i += 2) {
    await request({ host: panelUrl.hostname, port: panelUrl.port, agent: keep, method: 'GET',
      path: panelPaths[i % panelPaths.length] }, undefined, 'panel');
  }
}

function feedOnce() {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://${panelUrl.host}/api/events`);
    const done = () => { clearTimeout(timer); resolve(); };
    const timer = setTimeout(() => ws.terminate(), 30000);
    // The feed reads nothing from the browser, so a Close frame would go unanswered: the
    // subscriber leaves as a closed tab does, by dropping the connection.
    ws.on('open', () => { ++summary.feeds; setTimeout(() => ws.terminate(), 1000); });
    ws.on('message', () => { ++summary.feed_messages; });
    ws.on('error', (e) => { fail('feed', e.code ?? e.message); });
    ws.on('close', done);
  });
}
async function feedWorker() {
  while (Date.now() < until) await feedOnce();
}

await Promise.all([
  ...Array.from({ length: 16 }, (_, w) => proxyWorker(w)),
  ...Array.from({ length: 4 }, (_, w) => sdkWorker(w)),
  ...Array.from({ length: 2 }, (_, w) => panelWorker(w)),
  ...Array.from({ length: 3 }, feedWorker),
]);
keep.destroy();
sdkAgent.destroy();
console.log(JSON.stringify(summary));
