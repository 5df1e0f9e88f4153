// Independent cross-check of the signing layer, run by core/envelope_interop_test.cc.
//
//   node noble_interop.mjs keygen <deps dir> <seed hex>
//     prints {"pk": hex, "sk": hex} for the ML-DSA-65 key of that 32-byte
//     seed (the secret key in its expanded encoding)
//   node noble_interop.mjs check <deps dir> <input json file>
//     verifies the given signatures with @noble/post-quantum (ML-DSA-65) and
//     node's own Ed25519, signs a message with the seeded key, and prints the
//     results as one JSON object.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [mode, depsDir, arg] = process.argv.slice(2);
const modPath = path.join(depsDir, 'node_modules', '@noble', 'post-quantum', 'ml-dsa.js');
const { ml_dsa65 } = await import(pathToFileURL(modPath).href);

const hex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');
const flipped = (b, i) => {
  const c = Uint8Array.from(b);
  c[i] ^= 1;
  return c;
};

if (mode === 'keygen') {
  const { publicKey, secretKey } = ml_dsa65.keygen(hex(arg));
  process.stdout.write(JSON.stringify({ pk: toHex(publicKey), sk: toHex(secretKey) }) + '\n');
} else if (mode === 'check') {
  const input = JSON.parse(fs.readFileSync(arg, 'utf8'));
  const out = {};

  // Our ML-DSA-65 signature (FIPS 204, empty context) over our signed bytes.
  const m = input.mldsa;
  const mpk = hex(m.pk), mmsg = hex(m.msg), msig = hex(m.sig);
  out.ours_mldsa_valid = ml_dsa65.verify(msig, mmsg, mpk);
  out.ours_mldsa_flipped_sig = ml_dsa65.verify(flipped(msig, 100), mmsg, mpk);
  out.ours_mldsa_flipped_msg = ml_dsa65.verify(msig, flipped(mmsg, mmsg.length - 2), mpk);
  out.ours_mldsa_other_context = ml_dsa65.verify(msig, mmsg, mpk, { context: hex('01') });

  // Our Ed25519 signature, checked with node's own verifier.
  const e = input.ed25519;
  const epk = crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(e.pk, 'hex').toString('base64url') },
    format: 'jwk',
  });
  const emsg = Buffer.from(e.msg, 'hex'), esig = Buffer.from(e.sig, 'hex');
  out.ours_ed25519_valid = crypto.verify(null, emsg, epk, esig);
  out.ours_ed25519_flipped_sig = crypto.verify(null, emsg, epk, Buffer.from(flipped(esig, 10)));
  out.ours_ed25519_flipped_msg = crypto.verify(null, Buffer.from(flipped(emsg, emsg.length - 2)), epk, esig);

  // A signature made here over bytes we were given, for the other side to verify.
  const { publicKey, secretKey } = ml_dsa65.keygen(hex(input.noble.seed));
  const nmsg = hex(input.noble.msg);
  const nsig = ml_dsa65.sign(nmsg, secretKey);
  out.noble_pk = toHex(publicKey);
  out.noble_sig = toHex(nsig);
  out.noble_self_valid = ml_dsa65.verify(nsig, nmsg, publicKey);
  out.noble_self_flipped = ml_dsa65.verify(flipped(nsig, 7), nmsg, publicKey);
  process.stdout.write(JSON.stringify(out) + '\n');
} else {
  process.stderr.write('usage: noble_interop.mjs keygen|check <deps dir> <arg>\n');
  process.exit(2);
}
