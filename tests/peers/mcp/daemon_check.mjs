// Drives the published MCP client with its SSE transport against a running daemon's MCP
// listener: the tools are listed and the budget tool answers from the daemon's own policy engine
// over its SDK socket.
// Usage: node daemon_check.mjs <sse url>
// Prints "ok" and exits 0 when every check passes; otherwise prints the failed check and exits 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';

const [url] = process.argv.slice(2);

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

try {
  const client = new Client({ name: 'quillbeck-e2e', version: '1.0.0' });
  await client.connect(new SSEClientTransport(new URL(url)));
  const { tools } = await client.listTools();
  check(tools.some((t) => t.name === 'get_remaining_budget'), `tools ${tools.map((t) => t.name)}`);
  const budget = await client.callTool({ name: 'get_remaining_budget', arguments: {} });
  const text = budget.content?.[0]?.text ?? '';
  check(!budget.isError, `budget is an error: ${text}`);
  const body = JSON.parse(text);
  check(Array.isArray(body.caps) && body.caps.some((c) => c.id === 'e2e-daily'), `caps ${text}`);
  check(body.kill_switch_global === false, `kill switch ${text}`);
  await client.close();
  console.log('ok');
  process.exit(0);
} catch (e) {
  console.log(String(e?.message ?? e));
  process.exit(1);
}
