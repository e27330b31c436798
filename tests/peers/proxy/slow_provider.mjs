// A loopback Chat Completions provider whose streamed answers take a while: the first chunk at
// once, then one chunk every 200 ms for about three seconds, then the usage chunk and [DONE].
// Prints "port <n>" once listening and "seen <path>" per request. Runs until it is killed.
import http from 'node:http';

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    console.log(`seen ${req.url}`);
    const r = JSON.parse(body);
    const chunk = (delta, finish) => ({
      id: 'c1', object: 'chat.completion.chunk', created: 1, model: r.model,
      choices: [{ index: 0, delta, finish_reason: finish }],
    });
    const send = (data) => res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    send(chunk({ role: 'assistant', content: 'a' }, null));
    let left = 15;
    const timer = setInterval(() => {
      if (res.destroyed) { clearInterval(timer); return; }
      if (--left > 0) { send(chunk({ content: 'a' }, null)); return; }
      clearInterval(timer);
      send(chunk({}, 'stop'));
      send({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: r.model, choices: [],
        usage: { prompt_tokens: 12, completion_tokens: 15, total_tokens: 27 } });
      send('[DONE]');
      res.end();
    }, 200);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
