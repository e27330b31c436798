// Calls the proxy with the published OpenAI and Anthropic clients and prints one JSON line per
// call: the client, and either the answer's text or the error's status and body.
//
//   node sdk_call.mjs <proxy base URL> <agent> [stream]
// With "stream" each client also makes a streamed call and prints the text it assembled.
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const [base, agent, mode] = process.argv.slice(2);
const headers = { 'quillbeck-agent': agent, 'quillbeck-tag-suite': 'e2e' };

async function attempt(sdk, call) {
  try {
    const out = await call();
    console.log(JSON.stringify({ sdk, ok: true, out }));
  } catch (e) {
    console.log(JSON.stringify({ sdk, ok: false, status: e.status ?? null, error: e.error ?? String(e) }));
  }
}

const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'sk-test', maxRetries: 0, defaultHeaders: headers });
const anthropic = new Anthropic({ baseURL: base, apiKey: 'sk-ant-test', maxRetries: 0, defaultHeaders: headers });

await attempt('openai', () => openai.chat.completions.create({
  model: 'gpt-4o', messages: [{ role: 'user', content: 'Say hello in one word.' }],
}));
await attempt('anthropic', () => anthropic.messages.create({
  model: 'claude-sonnet-4-5', max_tokens: 64, messages: [{ role: 'user', content: 'Say hello.' }],
}));

if (mode === 'stream') {
  await attempt('openai-stream', async () => {
    const stream = await openai.chat.completions.create({
      model: 'gpt-4o', stream: true, messages: [{ role: 'user', content: 'Say hello.' }],
    });
    let text = '';
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    return text;
  });
  await attempt('anthropic-stream', async () => {
    const stream = anthropic.messages.stream({
      model: 'claude-sonnet-4-5', max_tokens: 64, messages: [{ role: 'user', content: 'Say hello.' }],
    });
    const final = await stream.finalMessage();
    return final.content[0].text;
  });
}
