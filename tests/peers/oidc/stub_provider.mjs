// A scriptable OpenID Connect provider for tests, built on jose: it serves a discovery document,
// a key set and a token endpoint whose answers the test chooses, including the malformed and
// hostile ones a conformant provider never sends. Listens on 127.0.0.1 only; prints
// "port=<n>" on standard output once it accepts connections.
//
// Control routes (JSON bodies):
//   POST /_scenario  replaces the scenario (see `defaults` below for its members)
//   POST /_nonce     {"nonce": "..."}: the nonce put into the next ID tokens
//   GET  /_last      the last token request and the hit counts of the provider's paths
import crypto from 'node:crypto';
import http from 'node:http';
import * as jose from 'jose';

// Node key objects, which jose uses with any algorithm of their type (one RSA key serves the
// RS and PS algorithms alike).
const keys = {
  rsa: crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }),
  ec256: crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }),
  ec384: crypto.generateKeyPairSync('ec', { namedCurve: 'P-384' }),
};
const kids = { rsa: 'rsa-1', ec256: 'ec-256', ec384: 'ec-384' };
const publicJwks = [];
for (const [name, pair] of Object.entries(keys)) {
  publicJwks.push({ ...pair.publicKey.export({ format: 'jwk' }), kid: kids[name], use: 'sig' });
}

let issuer = '';
let scenario = {};
let nonce = null;
let last = { token_request: null, hits: {} };

const defaults = () => ({
  client_id: 'panel',
  client_secret: 'secret',
  discovery: {},       // members merged into the discovery document; null removes one
  discovery_raw: null, // {status, headers, body | body_size}: served instead of the document
  jwks_extra_keys: [], // appended to the key set
  jwks_raw: null,
  token_raw: null,
  token: {},           // {alg, key, kid, claims, header, none, omit_id_token, id_token}
});

function merge(base, over) {
  const out = { ...base };
  for (const [k, v] of Object.entries(over || {})) {
    if (v === null) delete out[k];
    else out[k] = v;
  }
  return out;
}

function sendRaw(res, raw) {
  let body = raw.body ?? '';
  if (raw.body_size) body = '{"pad":"' + 'x'.repeat(raw.body_size) + '"}';
  res.writeHead(raw.status ?? 200, raw.headers ?? {});
  res.end(body);
}

function sendJson(res, doc, type = 'application/json') {
  res.writeHead(200, { 'content-type': type });
  res.end(JSON.stringify(doc));
}

function discoveryDoc() {
  return merge(
    {
      issuer,
      authorization_endpoint: `${issuer}/authorize`,
      token_endpoint: `${issuer}/token`,
      jwks_uri: `${issuer}/jwks`,
      response_types_supported: ['code'],
      subject_types_supported: ['public'],
      id_token_signing_alg_values_supported: [
        'RS256', 'RS384', 'RS512', 'PS256', 'PS384', 'PS512', 'ES256', 'ES384', 'HS256',
      ],
    },
    scenario.discovery,
  );
}

const b64 = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');

async function idToken() {
  const t = scenario.token;
  if (t.id_token !== undefined) return t.id_token;
  const now = Math.floor(Date.now() / 1000);
  const claims = merge(
    {
      iss: issuer, sub: 'user-1', aud: scenario.client_id, iat: now, exp: now + 300, nonce,
      email: 'alice@example.com', groups: [],
    },
    t.claims,
  );
  const alg = t.alg ?? 'RS256';
  if (t.none) return `${b64({ alg: 'none', ...(t.header || {}) })}.${b64(claims)}.`;
  if (t.manual) {
    // Signed without jose, which refuses headers such as unknown critical ones: RS256 only.
    const input = `${b64({ alg: 'RS256', kid: kids.rsa, ...(t.header || {}) })}.${b64(claims)}`;
    return `${input}.${crypto.sign('sha256', Buffer.from(input), keys.rsa.privateKey).toString('base64url')}`;
  }
  const keyName = t.key ?? (alg.startsWith('ES384') ? 'ec384' : alg.startsWith('ES') ? 'ec256'
    : alg.startsWith('HS') ? 'secret' : 'rsa');
  let key;
  if (keyName === 'secret') key = new TextEncoder().encode(scenario.client_secret);
  else if (keyName === 'other-secret') key = new TextEncoder().encode('not-the-client-secret-0123456789');
  else key = keys[keyName].privateKey;
  const header = { alg, ...(t.header || {}) };
  if (t.kid !== null && !keyName.endsWith('secret')) header.kid = t.kid ?? kids[keyName];
  if (t.kid !== undefined && t.kid !== null) header.kid = t.kid;
  return await new jose.CompactSign(new TextEncoder().encode(JSON.stringify(claims)))
    .setProtectedHeader(header)
    .sign(key);
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
}

const server = http.createServer(async (req, res) => {
  try {
    const path = req.url.split('?')[0];
    if (!path.startsWith('/_')) last.hits[path] = (last.hits[path] || 0) + 1;
    if (path === '/_scenario') {
      scenario = merge(defaults(), JSON.parse(await readBody(req)));
      nonce = null;
      last = { token_request: null, hits: {} };
      return sendJson(res, { ok: true });
    }
    if (path === '/_nonce') {
      nonce = JSON.parse(await readBody(req)).nonce;
      return sendJson(res, { ok: true });
    }
    if (path === '/_last') return sendJson(res, last);
    if (path === '/.well-known/openid-configuration') {
      if (scenario.discovery_raw) return sendRaw(res, scenario.discovery_raw);
      return sendJson(res, discoveryDoc());
    }
    if (path === '/jwks') {
      if (scenario.jwks_raw) return sendRaw(res, scenario.jwks_raw);
      return sendJson(res, { keys: [...publicJwks, ...scenario.jwks_extra_keys] },
        'application/jwk-set+json; charset=utf-8');
    }
    if (path === '/token' && req.method === 'POST') {
      last.token_request = {
        authorization: req.headers.authorization ?? null,
        content_type: req.headers['content-type'] ?? null,
        form: Object.fromEntries(new URLSearchParams(await readBody(req))),
      };
      if (scenario.token_raw) return sendRaw(res, scenario.token_raw);
      const answer = { access_token: 'at-1', token_type: 'Bearer', expires_in: 300 };
      if (!scenario.token.omit_id_token) answer.id_token = await idToken();
      return sendJson(res, answer);
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e));
  }
});

scenario = defaults();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  issuer = `http://127.0.0.1:${port}`;
  process.stdout.write(`port=${port}\n`);
});
