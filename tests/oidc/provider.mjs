// A real OpenID provider for the single sign-on tests: one confidential
// client that must use PKCE, a groups claim, and a development login form
// where the test chooses the subject and every claim it wants in the token.
//
// Settings come from the environment: OIDC_PORT, OIDC_CLIENT_ID,
// OIDC_CLIENT_SECRET, OIDC_REDIRECT_URI, OIDC_ALG (RS256 or ES256).
// Every start makes fresh signing keys with a fresh key id, so a restart on
// the same port is a key rotation. Each request's method and path go to
// standard output, for the tests to count.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import http from 'node:http';
import Provider from 'oidc-provider';

const port = Number(process.env.OIDC_PORT);
const issuer = `http://127.0.0.1:${port}`;
const alg = process.env.OIDC_ALG || 'RS256';

function signingKey() {
  const pair = alg === 'ES256'
    ? generateKeyPairSync('ec', { namedCurve: 'P-256' })
    : generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...pair.privateKey.export({ format: 'jwk' }), kid: randomBytes(8).toString('hex'), use: 'sig', alg };
}

// Claims per subject, as the login form last set them.
const accounts = new Map();

const provider = new Provider(issuer, {
  clients: [{
    client_id: process.env.OIDC_CLIENT_ID,
    client_secret: process.env.OIDC_CLIENT_SECRET,
    redirect_uris: [process.env.OIDC_REDIRECT_URI],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
    id_token_signed_response_alg: alg,
  }],
  jwks: { keys: [signingKey()] },
  cookies: { keys: [randomBytes(16).toString('hex')] },
  pkce: { required: () => true },
  claims: {
    openid: ['sub'],
    // mail: a second address claim, as some directories send one.
    email: ['email', 'email_verified', 'mail'],
    profile: ['preferred_username', 'name', 'groups'],
  },
  // The claims of the granted scopes go into the ID token itself.
  conformIdTokenClaims: false,
  features: { devInteractions: { enabled: false } },
  findAccount: async (_ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ ...(accounts.get(sub) || {}), sub }),
  }),
  // No consent screen: the test client is granted what it asks for.
  loadExistingGrant: async (ctx) => {
    const grant = new ctx.oidc.provider.Grant({
      clientId: ctx.oidc.client.clientId,
      accountId: ctx.oidc.session.accountId,
    });
    grant.addOIDCScope('openid profile email');
    await grant.save();
    return grant;
  },
  interactions: { url: (_ctx, interaction) => `/interaction/${interaction.uid}` },
});

provider.use(async (ctx, next) => {
  console.log(`${ctx.method} ${ctx.path}`);
  await next();
});

function readForm(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => resolve(new URLSearchParams(body)));
    req.on('error', reject);
  });
}

const escapeHtml = (s) => s.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

async function interaction(req, res, uid, action) {
  if (req.method === 'GET' && !action) {
    await provider.interactionDetails(req, res);
    const u = escapeHtml(uid);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Sign in</title>
<form method="post" action="/interaction/${u}/login">
<input name="sub"><textarea name="claims">{}</textarea><button>Sign in</button>
</form>
<form method="post" action="/interaction/${u}/abort"><button>Cancel</button></form>`);
    return;
  }
  const form = await readForm(req);
  if (action === 'login') {
    const sub = form.get('sub');
    accounts.set(sub, JSON.parse(form.get('claims') || '{}'));
    await provider.interactionFinished(req, res, { login: { accountId: sub } }, { mergeWithLastSubmission: false });
  } else {
    await provider.interactionFinished(req, res, {
      error: 'access_denied', error_description: 'the person cancelled the sign-in',
    }, { mergeWithLastSubmission: false });
  }
}

const callback = provider.callback();
http.createServer((req, res) => {
  const m = /^\/interaction\/([^/?]+)(?:\/(login|abort))?$/.exec(req.url.split('?')[0]);
  if (!m) {
    callback(req, res);
    return;
  }
  console.log(`${req.method} /interaction`);
  interaction(req, res, m[1], m[2]).catch((err) => {
    console.log(`interaction failed: ${err.message}`);
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end('interaction failed');
  });
}).listen(port, '127.0.0.1', () => console.log(`listening on ${issuer}`));

process.on('SIGTERM', () => process.exit(0));
