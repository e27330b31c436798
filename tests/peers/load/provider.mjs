// A loopback stand-in for both providers under load: answers Chat Completions and Messages in
// the published formats with usage, whole or streamed. A streamed answer sends <chunks> text
// chunks <delay_ms> apart; a whole one waits <delay_ms> once. Prints "port <n>" once listening
// and counts the requests it took in "<outdir>/seen" (rewritten at most every 50 ms), so that a
// test can wait for the load to be under way without a line per request.
//
//   node provider.mjs <chunks> <delay_ms> <outdir>
import http from 'node:http';
import fs from 'node:fs';

const [chunks, delay, outdir] = [Number(process.argv[2] ?? 5), Number(process.argv[3] ?? 50),
  process.argv[4] ?? '.'];
let seen = 0;
let dirty = false;
setInterval(() => {
  if (!dirty) return;
  dirty = false;
  fs.writeFileSync(`${outdir}/seen.tmp`, `${seen}\n`);
  fs.renameSync(`${outdir}/seen.tmp`, `${outdir}/seen`);
}, 50);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function stream(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const [event, data, pause] of events) {
    if (pause) await sleep(delay);
    if (res.destroyed) return;
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function openai(r, res) {
  const usage = { prompt_tokens: 12, completion_tokens: chunks, total_tokens: 12 + chunks };
  if (!r.stream) {
    return sleep(delay).then(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id: 'c1', object: 'chat.completion', created: 1, model: r.model,
        choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: 'a'.repeat(chunks) } }],
        usage,
      }));
    });
  }
  const chunk = (delta, finish) => ({
    id: 'c1', object: 'chat.completion.chunk', created: 1, model: r.model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const events = [[null, chunk({ role: 'assistant', content: '' }, null), false]];
  for (let i = 0; i < chunks; ++i) events.push([null, chunk({ content: 'a' }, null), true]);
  events.push([null, chunk({}, 'stop'), false]);
  if (r.stream_options?.include_usage) {
    events.push([null, { id: 'c1', object: 'chat.completion.chunk', created: 1, model: r.model, choices: [], usage }, false]);
  }
  events.push([null, '[DONE]', false]);
  return stream(res, events);
}

function anthropic(r, res) {
  const message = {
    id: 'm1', type: 'message', role: 'assistant', model: r.model,
    content: [{ type: 'text', text: 'a'.repeat(chunks) }], stop_reason: 'end_turn', stop_sequence: null,
    usage: { input_tokens: 20, output_tokens: chunks },
  };
  if (!r.stream) {
    return sleep(delay).then(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(message));
    });
  }
  const events = [
    ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, usage: { input_tokens: 20, output_tokens: 1 } } }, false],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }, false],
  ];
  for (let i = 0; i < chunks; ++i) {
    events.push(['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'a' } }, true]);
  }
  events.push(['content_block_stop', { type: 'content_block_stop', index: 0 }, false],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: chunks } }, false],
    ['message_stop', { type: 'message_stop' }, false]);
  return stream(res, events);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    ++seen;
    dirty = true;
    let r;
    try { r = JSON.parse(body); } catch { res.writeHead(400); res.end(); return; }
    if (req.url === '/v1/chat/completions') return void openai(r, res);
    if (req.url === '/v1/messages') return void anthropic(r, res);
    res.writeHead(404);
    res.end();
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', 4096, () => console.log(`port ${server.address().port}`));
