// oidc-provider, a certified OpenID Connect provider, on 127.0.0.1 for the happy path of the
// sign-in tests. Interactions are answered without a form: the login prompt signs in the one
// account of this provider and the consent prompt grants what was asked, so a client that
// follows the redirects the way a browser does (keeping cookies) reaches the redirect URI with a
// code. PKCE (S256) is required, as the provider does by default. Prints "port=<n>" on standard
// output once it accepts connections.
//
// Usage: node real_provider.mjs <client_id> <client_secret> <redirect_uri> <account JSON>
//   account: {"sub": "...", "email": "...", "email_verified": true, "groups": [...]}
import http from 'node:http';
import * as jose from 'jose';
import Provider from 'oidc-provider';

// Standard output carries the port line only (the test stops reading it after that line);
// the provider's notices go to standard error.
for (const level of ['log', 'info', 'warn']) {
  console[level] = (...args) => process.stderr.write(`${args.join(' ')}\n`);
}

const [clientId, clientSecret, redirectUri, accountJson] = process.argv.slice(2);
const account = JSON.parse(accountJson);

const { privateKey } = await jose.generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
const signingKey = { ...(await jose.exportJWK(privateKey)), kid: 'op-rsa', use: 'sig', alg: 'RS256' };

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`http://127.0.0.1:${port}`, {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      redirect_uris: [redirectUri],
      response_types: ['code'],
      grant_types: ['authorization_code'],
      token_endpoint_auth_method: 'client_secret_basic',
    }],
    jwks: { keys: [signingKey] },
    cookies: { keys: ['test-cookie-key-0123456789'] },
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name'],
      groups: ['groups'],
    },
    // Scope claims go into the ID token: the panel never calls the user-info endpoint.
    conformIdTokenClaims: false,
    features: { devInteractions: { enabled: false } },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    findAccount: async (ctx, sub) => ({
      accountId: sub,
      claims: async () => ({ ...account, sub }),
    }),
  });
  provider.on('server_error', (ctx, err) => process.stderr.write(`server_error: ${err}\n`));

  const callback = provider.callback();
  server.on('request', async (req, res) => {
    if (!req.url.startsWith('/interaction/')) return callback(req, res);
    try {
      const details = await provider.interactionDetails(req, res);
      const { prompt, params } = details;
      let result;
      if (prompt.name === 'login') {
        result = { login: { accountId: account.sub } };
      } else {
        const grant = details.grantId
          ? await provider.Grant.find(details.grantId)
          : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
        const d = prompt.details;
        if (d.missingOIDCScope) grant.addOIDCScope(d.missingOIDCScope.join(' '));
        if (d.missingOIDCClaims) grant.addOIDCClaims(d.missingOIDCClaims);
        if (d.missingResourceScopes) {
          for (const [indicator, scopes] of Object.entries(d.missingResourceScopes)) {
            grant.addResourceScope(indicator, scopes.join(' '));
          }
        }
        result = { consent: { grantId: await grant.save() } };
      }
      await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
    } catch (e) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(e));
    }
  });
  process.stdout.write(`port=${port}\n`);
});
