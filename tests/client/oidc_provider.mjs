// An OpenID provider on loopback for the sign-in tests: npm oidc-provider
// with its development login and consent forms, one client per signing
// algorithm, and accounts whose e-mail is verified or not.
//
// Usage: node oidc_provider.mjs MODULES_DIR CONFIG.json
// CONFIG: {"port", "issuer", "redirect_uris", "secret", "keys_file", "accounts": {login: {email, verified}}}
// The keys (private JWKS) are read from keys_file, made and written there
// when it is missing: removing it before a restart rotates every key.
// Prints "ready <issuer>" once it listens.
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [modules, configPath] = process.argv.slice(2);
const config = JSON.parse(readFileSync(configPath, 'utf8'));
const { default: Provider } = await import(pathToFileURL(`${modules}/oidc-provider/lib/index.js`).href);

function makeKeys() {
  const jwk = (type, options, alg) => {
    const { privateKey } = generateKeyPairSync(type, options);
    return { ...privateKey.export({ format: 'jwk' }), kid: randomUUID(), alg, use: 'sig' };
  };
  return {
    keys: [
      jwk('rsa', { modulusLength: 2048 }, 'RS256'),
      jwk('ec', { namedCurve: 'P-256' }, 'ES256'),
      jwk('ed25519', {}, 'EdDSA'),
    ],
  };
}

if (!existsSync(config.keys_file)) writeFileSync(config.keys_file, JSON.stringify(makeKeys()));
const jwks = JSON.parse(readFileSync(config.keys_file, 'utf8'));

const client = (id, alg) => ({
  client_id: id,
  client_secret: config.secret,
  redirect_uris: config.redirect_uris,
  grant_types: ['authorization_code'],
  response_types: ['code'],
  token_endpoint_auth_method: 'client_secret_basic',
  id_token_signed_response_alg: alg,
});

const provider = new Provider(config.issuer, {
  clients: [client('web-rs', 'RS256'), client('web-es', 'ES256'), client('web-ed', 'EdDSA')],
  jwks,
  claims: { openid: ['sub'], email: ['email', 'email_verified'] },
  scopes: ['openid', 'email'],
  pkce: { required: () => true, methods: ['S256'] },
  enabledJWA: { idTokenSigningAlgValues: ['RS256', 'ES256', 'EdDSA'] },
  async findAccount(ctx, id) {
    const account = config.accounts[id];
    if (!account) return undefined;
    return {
      accountId: id,
      async claims() {
        return { sub: id, email: account.email, email_verified: account.verified };
      },
    };
  },
});
provider.on('server_error', (ctx, err) => console.error('server_error', err));
provider.listen(config.port, '127.0.0.1', () => console.log(`ready ${config.issuer}`));
