// The npm `ws` client against the panel's live-event WebSocket, driven by the panel tests.
// Prints one line per happening on standard output: "open", "msg <text>" per text frame (binary
// frames are "bin <n>"), "status=<code>" when the server refused the upgrade, "close" or
// "error <message>" at the end.
//
// Usage: node ws_client.mjs <url> <headers JSON> <mode>
//   read   reads every frame until the connection ends
//   stall  stops reading from the socket once open, and stays until it is killed
//   noise  once open, sends a ping, a text frame and bytes that are no frame at all, prints "sent",
//          then reads like `read`; a pong would print "pong"
import WebSocket from 'ws';

const [url, headersJson, mode] = process.argv.slice(2);
const out = (line) => process.stdout.write(`${line}\n`);

const ws = new WebSocket(url, { headers: JSON.parse(headersJson), perMessageDeflate: false });
ws.on('unexpected-response', (req, res) => {
  out(`status=${res.statusCode}`);
  process.exit(0);
});
ws.on('open', () => {
  out('open');
  if (mode === 'stall') ws._socket.pause();
  if (mode === 'noise') {
    ws.ping();
    ws.send('hello?');
    ws._socket.write(Buffer.from([0xff, 0x00, 0x13, 0x37, 0x0d, 0x0a]));
    out('sent');
  }
});
ws.on('pong', () => out('pong'));
ws.on('message', (data, isBinary) => out(isBinary ? `bin ${data.length}` : `msg ${data}`));
ws.on('close', () => {
  out('close');
  process.exit(0);
});
ws.on('error', (err) => {
  out(`error ${err.message}`);
  process.exit(0);
});
