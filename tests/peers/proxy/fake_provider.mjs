// A loopback stand-in for the providers: answers Chat Completions and Messages, whole or streamed,
// in the published formats, with usage. Prints "port <n>" once listening and one line
// "seen <path> <body>" per request, so that a test can check what the proxy sent. Runs until it
// is killed.
import http from 'node:http';

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    console.log(`seen ${req.url} ${body}`);
    const r = JSON.parse(body);
    if (req.url === '/v1/chat/completions') {
      const usage = { prompt_tokens: 12, completion_tokens: 3, total_tokens: 15 };
      if (!r.stream) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          id: 'c1', object: 'chat.completion', created: 1, model: r.model,
          choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: 'Hello' } }],
          usage,
        }));
        return;
      }
      const chunk = (delta, finish) => ({
        id: 'c1', object: 'chat.completion.chunk', created: 1, model: r.model,
        choices: [{ index: 0, delta, finish_reason: finish }],
      });
      const events = [[null, chunk({ role: 'assistant', content: 'Hel' }, null)],
        [null, chunk({ content: 'lo' }, 'stop')]];
      if (r.stream_options?.include_usage) {
        events.push([null, { id: 'c1', object: 'chat.completion.chunk', created: 1, model: r.model, choices: [], usage }]);
      }
      events.push([null, '[DONE]']);
      sse(res, events);
      return;
    }
    if (req.url === '/v1/messages') {
      const message = {
        id: 'm1', type: 'message', role: 'assistant', model: r.model,
        content: [{ type: 'text', text: 'Hello' }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 20, output_tokens: 4 },
      };
      if (!r.stream) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(message));
        return;
      }
      sse(res, [
        ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, usage: { input_tokens: 20, output_tokens: 1 } } }],
        ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
        ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hello' } }],
        ['content_block_stop', { type: 'content_block_stop', index: 0 }],
        ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 4 } }],
        ['message_stop', { type: 'message_stop' }],
      ]);
      return;
    }
    res.writeHead(404);
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
