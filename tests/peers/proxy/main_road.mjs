// Drives the proxy with the published OpenAI client for the end-to-end tests and prints one JSON
// line per call: either the answer's text or the error's status, Retry-After header and body.
//
//   node main_road.mjs <proxy base URL> <agent> once            one whole chat completion
//   node main_road.mjs <proxy base URL> <agent> streams <n>     n concurrent streamed ones
import OpenAI from 'openai';

const [base, agent, mode, count] = process.argv.slice(2);
const openai = new OpenAI({
  baseURL: `${base}/v1`, apiKey: 'sk-test', maxRetries: 0, timeout: 120000,
  defaultHeaders: { 'quillbeck-agent': agent },
});

function header(headers, name) {
  if (!headers) return null;
  if (typeof headers.get === 'function') return headers.get(name);
  return headers[name] ?? null;
}

async function attempt(call) {
  try {
    return { ok: true, out: await call() };
  } catch (e) {
    return { ok: false, status: e.status ?? null, retry_after: header(e.headers, 'retry-after'),
      error: e.error ?? String(e) };
  }
}

if (mode === 'once') {
  const r = await attempt(async () => {
    const c = await openai.chat.completions.create({
      model: 'gpt-4o', messages: [{ role: 'user', content: 'Say hello.' }],
    });
    return c.choices[0].message.content;
  });
  console.log(JSON.stringify(r));
} else if (mode === 'streams') {
  const one = () => attempt(async () => {
    const stream = await openai.chat.completions.create({
      model: 'gpt-4o', stream: true, messages: [{ role: 'user', content: 'Count.' }],
    });
    let text = '';
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    return text;
  });
  const all = await Promise.all(Array.from({ length: Number(count) }, one));
  for (const r of all) console.log(JSON.stringify(r));
}
