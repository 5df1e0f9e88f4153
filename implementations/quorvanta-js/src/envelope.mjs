// Strict base64url, key ids and signed envelopes.
import crypto from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { VerifyError, canonicalBytes, isObject, isText } from './json.mjs';

const ALPHABET = /^[A-Za-z0-9_-]+$/;
// 28 ASCII characters and one zero byte.
const DOMAIN_TAG = Buffer.concat([Buffer.from('GEYVEKVLT-GDYGZN-ZOACXHWL-O3', 'ascii'), Buffer.from([0])]);
const ED25519_PREFIX = 'quorvanta:key:ed25519:';
const MLDSA65_PREFIX = 'quorvanta:key:mldsa65:';

// The bytes of the one canonical unpadded base64url text of them.
export function base64urlDecode(text) {
  if (!isText(text) || text.length === 0 || !ALPHABET.test(text) || text.length % 4 === 1)
    throw new VerifyError('invalid base64url encoding');
  const bytes = Buffer.from(text, 'base64url');
  if (bytes.toString('base64url') !== text) throw new VerifyError('non-canonical base64url encoding');
  return bytes;
}

export function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}
export function digest(value) {
  return 'sha256:' + sha256Hex(canonicalBytes(value));
}
export function contentId(prefix, value) {
  return prefix + ':' + sha256Hex(canonicalBytes(value));
}
export function isDigestText(v) {
  return isText(v) && /^sha256:[0-9a-f]{64}$/.test(v);
}

export function publicKeyFromId(kid) {
  if (!isText(kid)) throw new VerifyError('unsupported key identifier');
  if (kid.startsWith(ED25519_PREFIX)) {
    const raw = base64urlDecode(kid.slice(ED25519_PREFIX.length));
    if (raw.length !== 32) throw new VerifyError('invalid Ed25519 public key length');
    return { alg: 'EdDSA', raw };
  }
  if (kid.startsWith(MLDSA65_PREFIX)) {
    const raw = base64urlDecode(kid.slice(MLDSA65_PREFIX.length));
    if (raw.length !== 1952) throw new VerifyError('invalid ML-DSA-65 public key length');
    return { alg: 'ML-DSA-65', raw };
  }
  throw new VerifyError('unsupported key identifier');
}

function signatureValid(alg, kid, payload, signatureText) {
  const signature = base64urlDecode(signatureText);
  if (signature.length !== (alg === 'EdDSA' ? 64 : 3309)) return false;
  const key = publicKeyFromId(kid);
  if (key.alg !== alg) return false;
  const message = Buffer.concat([DOMAIN_TAG, canonicalBytes({ alg, kid, payload })]);
  if (alg === 'EdDSA') {
    const publicKey = crypto.createPublicKey({
      key: { kty: 'OKP', crv: 'Ed25519', x: key.raw.toString('base64url') },
      format: 'jwk',
    });
    return crypto.verify(null, message, publicKey, signature);
  }
  return ml_dsa65.verify(new Uint8Array(signature), new Uint8Array(message), new Uint8Array(key.raw));
}

// The payload of a valid envelope; VerifyError otherwise.
export function verifyEnvelope(envelope) {
  if (!isObject(envelope)) throw new VerifyError('signed envelope must be an object');
  const { alg, kid, payload, signature } = envelope;
  if (alg !== 'EdDSA' && alg !== 'ML-DSA-65') throw new VerifyError('unsupported signature algorithm');
  if (!isText(kid) || !isObject(payload) || !isText(signature)) throw new VerifyError('malformed signed envelope');
  let ok = false;
  try {
    ok = signatureValid(alg, kid, payload, signature);
  } catch {
    ok = false;
  }
  if (!ok) throw new VerifyError('invalid signature');
  return payload;
}
