// Drives the published MCP client with its SSE transport against the daemon's MCP server.
// Usage: node sse_client_check.mjs <sse url> <fake SDK socket path>
// Prints "ok" and exits 0 when every check passes; otherwise prints the failed check and exits 1.
import http from 'node:http';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import Ajv from 'ajv';

const [url, sdkSocket] = process.argv.slice(2);

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

async function expectProtocolError(promise, code, what) {
  try {
    await promise;
  } catch (e) {
    check(e.code === code, `${what}: code ${e.code} (${e.message})`);
    return;
  }
  throw new Error(`check failed: ${what}: no error`);
}

function releaseHeldApproval() {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath: sdkSocket, path: '/test/release', method: 'POST' }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end();
  });
}

const client = new Client({ name: 'quillbeck-test', version: '1.0.0' });
const transport = new SSEClientTransport(new URL(url));
await client.connect(transport);

// Handshake: the client offers its latest revision and settles on the server's 2024-11-05.
check(transport._protocolVersion === '2024-11-05', `protocol version ${transport._protocolVersion}`);
const info = client.getServerVersion();
check(info.name === 'quillbeck-mcp' && info.version === '0.1.1', `server info ${JSON.stringify(info)}`);
check(Buffer.byteLength(client.getInstructions(), 'utf8') === 446, 'instructions');
check(JSON.stringify(client.getServerCapabilities()) === '{"tools":{}}', 'capabilities');

// Tool list, and each input schema compiled and applied by ajv.
const list = await client.listTools();
check(!('nextCursor' in list), 'no nextCursor');
const names = list.tools.map((t) => t.name);
check(JSON.stringify(names) ===
      '["get_remaining_budget","get_spend_forecast","estimate_cost","request_preapproval"]',
      `tool names ${names}`);
const ajv = new Ajv({ formats: { uint64: true, double: true }, strictTypes: false });
const cases = {
  get_remaining_budget: [[{}, true], [{ agent_id: null }, true], [{ agent_id: 'a' }, true],
                         [{ agent_id: 5 }, false]],
  get_spend_forecast: [[{}, true], [{ agent_id: [] }, false]],
  estimate_cost: [[{ provider: 'p', model: 'm', input_tokens: 1 }, true],
                  [{ provider: 'p', model: 'm', input_tokens: 1, output_tokens: null }, true],
                  [{ provider: 'p', model: 'm' }, false],
                  [{ provider: 'p', model: 'm', input_tokens: -1 }, false],
                  [{ provider: 'p', model: 'm', input_tokens: 1.5 }, false],
                  [{ provider: 1, model: 'm', input_tokens: 1 }, false]],
  request_preapproval: [[{ requested_action: 'a', estimated_cost_usd: 1.5 }, true],
                        [{ requested_action: 'a', estimated_cost_usd: 1, ttl_seconds: null,
                           provider: 'anthropic', model: 'claude-*', valid_for_seconds: 60 }, true],
                        [{ requested_action: 'a' }, false],
                        [{ requested_action: 'a', estimated_cost_usd: '1' }, false],
                        [{ requested_action: 'a', estimated_cost_usd: 1, ttl_seconds: -1 }, false]],
};
for (const tool of list.tools) {
  const validate = ajv.compile(tool.inputSchema);
  for (const [args, valid] of cases[tool.name]) {
    check(validate(args) === valid, `${tool.name} schema on ${JSON.stringify(args)}`);
  }
}

// Each tool.
const text = (r) => r.content[0].text;
const budget = await client.callTool({ name: 'get_remaining_budget', arguments: {} });
check(!budget.isError && text(budget) === '{"caps":[],"kill_switch_global":false}', `budget ${text(budget)}`);
const forecast = await client.callTool({ name: 'get_spend_forecast' });
check(!forecast.isError && text(forecast) === '{"rows":[{"id":"c1"}]}', `forecast ${text(forecast)}`);
const cost = await client.callTool({
  name: 'estimate_cost', arguments: { provider: 'p', model: 'm', input_tokens: 1000, output_tokens: 500 } });
check(!cost.isError && JSON.parse(text(cost)).cents === 2, `cost ${text(cost)}`);
const unknown = await client.callTool({
  name: 'estimate_cost', arguments: { provider: 'p', model: 'unknown', input_tokens: 1 } });
check(unknown.isError === true && text(unknown) === 'unknown_model: p/unknown', `unknown ${text(unknown)}`);
const approval = await client.callTool({
  name: 'request_preapproval', arguments: { requested_action: 'run', estimated_cost_usd: 12.5 } });
check(!approval.isError && text(approval) === '{"approval_id":"qba_1","decision":"granted"}',
      `approval ${text(approval)}`);
const negative = await client.callTool({
  name: 'request_preapproval', arguments: { requested_action: 'run', estimated_cost_usd: -1 } });
check(negative.isError === true && text(negative) === 'daemon error: estimated_cost_usd must be >= 0',
      `negative ${text(negative)}`);

// Protocol errors.
await expectProtocolError(client.callTool({
  name: 'estimate_cost', arguments: { provider: 'p', model: 'm', input_tokens: 1.5 } }), -32602, 'fraction');
await expectProtocolError(client.callTool({ name: 'Estimate_Cost', arguments: {} }), -32602, 'tool name case');
await expectProtocolError(client.callTool({ name: 'estimate_cost' }), -32602, 'no arguments');
await expectProtocolError(client.request({ method: 'resources/list' }, (await import('@modelcontextprotocol/sdk/types.js')).ListResourcesResultSchema),
                          -32601, 'unknown method');

// A held pre-approval does not hold up a call made meanwhile on the same session.
let settled = false;
const held = client.callTool({
  name: 'request_preapproval', arguments: { requested_action: 'hold', estimated_cost_usd: 1 } })
  .finally(() => { settled = true; });
const meanwhile = await client.callTool({ name: 'get_remaining_budget' });
check(!meanwhile.isError && !settled, 'call answered while the pre-approval waits');
await releaseHeldApproval();
const granted = await held;
check(text(granted) === '{"approval_id":"qba_1","decision":"granted"}', `held ${text(granted)}`);

await client.close();
console.log('ok');
