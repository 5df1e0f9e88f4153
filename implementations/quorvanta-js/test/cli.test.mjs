// The four commands on artefacts made by the C++ library, and on mutated
// copies of them, each of which must be refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { canonicalText, parseJson } from '../src/json.mjs';
import { artefactProgram, run, tempDir, writeArtefacts } from './support.mjs';

const POLICY = 'urn:quorvanta:conformance:independent:policy';

// Writes JSON back in the one-line form the artefacts use (integers stay
// integers: BigInt is written as its digits).
function dump(v) {
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') return Number.isInteger(v) && Math.abs(v) < 1e21 ? v.toFixed(1) : String(v);
  if (Array.isArray(v)) return '[' + v.map(dump).join(', ') + ']';
  if (v !== null && typeof v === 'object')
    return '{' + Object.keys(v).map((k) => JSON.stringify(k) + ': ' + dump(v[k])).join(', ') + '}';
  return JSON.stringify(v);
}

function setup(t) {
  const program = artefactProgram(t);
  if (!program) return null;
  const dir = tempDir(t);
  writeArtefacts(program, dir);
  const file = (name) => path.join(dir, name);
  const read = (name) => parseJson(fs.readFileSync(file(name), 'utf8'));
  // Every call writes a file of its own, so calls built ahead of time
  // keep their own inputs.
  let written = 0;
  const write = (name, v) => {
    const unique = `${++written}-${name}`;
    fs.writeFileSync(file(unique), dump(v));
    return file(unique);
  };
  return { dir, file, read, write };
}

test('valid artefacts pass every call', (t) => {
  const a = setup(t);
  if (!a) return;
  const cap = run(['verify-capability', a.file('capability.json'), a.file('request.json'), a.file('issuers.json')]);
  assert.equal(cap.status, 0, cap.err);
  assert.match(cap.out, /CAPABILITY VALID/);
  const rec = run(['verify-receipts', a.file('receipts.json'), a.file('executors.json')]);
  assert.equal(rec.status, 0, rec.err);
  assert.match(rec.out, /RECEIPT CHAIN VALID/);
  const pb = run(['verify-policy-bundle', a.file('policy-bundle-v2.json'), a.file('policy-authorities.json'), POLICY]);
  assert.equal(pb.status, 0, pb.err);
  assert.match(pb.out, /POLICY BUNDLE VALID/);
  const cur = run(['current-policy-version', a.file('policy-bundles.json')]);
  assert.equal(cur.status, 0, cur.err);
  assert.deepEqual(JSON.parse(cur.out), { version: 2 });
  const back = run(['current-policy-version', a.file('policy-bundles.json'), a.file('policy-revoked.json')]);
  assert.equal(back.status, 0, back.err);
  assert.deepEqual(JSON.parse(back.out), { version: 1 });
});

test('mutated artefacts are refused', (t) => {
  const a = setup(t);
  if (!a) return;
  const cap = a.read('capability.json');
  const req = a.read('request.json');
  const receipts = a.read('receipts.json');
  const bundle = a.read('policy-bundle-v2.json');
  const clone = (v) => parseJson(dump(v));
  const capCall = (c, r = req, issuers = a.read('issuers.json')) => [
    'verify-capability', a.write('c.json', c), a.write('r.json', r), a.write('i.json', issuers)];
  const recCall = (entries, executors = a.read('executors.json')) => [
    'verify-receipts', a.write('rc.json', entries), a.write('e.json', executors)];
  const bundleCall = (b, policy = POLICY, authorities = a.read('policy-authorities.json')) => [
    'verify-policy-bundle', a.write('b.json', b), a.write('a.json', authorities), policy];
  const flipSignature = (env) => {
    const e = clone(env);
    const s = e.signature;
    e.signature = s.slice(0, 10) + (s[10] === 'A' ? 'B' : 'A') + s.slice(11);
    return e;
  };
  const cases = [
    ['capability signature character', capCall(flipSignature(cap)), /invalid signature/],
    ['capability payload member', capCall((() => { const c = clone(cap); c.payload.target = 'urn:other'; return c; })()), /invalid signature/],
    ['issuer not listed', capCall(cap, req, ['quorvanta:key:ed25519:someone']), /untrusted capability issuer/],
    ['another agent', capCall(cap, (() => { const r = clone(req); r.agent = 'urn:robot:other'; return r; })()), /does not authorize this request/],
    ['request with an integer beyond 2^53', ['verify-capability', a.file('capability.json'),
      (fs.writeFileSync(a.file('big.json'), '{"agent": 9007199254740993}'), a.file('big.json')), a.file('issuers.json')], /outside the safe range/],
    ['receipt signature character', recCall([flipSignature(receipts[0]), receipts[1]]), /invalid signature/],
    ['receipts swapped', recCall([receipts[1], receipts[0]]), /broken hash chain/],
    ['receipt duplicated', recCall([receipts[0], receipts[0]]), /repeated|broken/],
    ['chain truncated at the front', recCall([receipts[1]]), /broken hash chain/],
    ['untrusted executor', recCall(receipts, ['quorvanta:key:ed25519:someone']), /untrusted executor/],
    ['bundle rules emptied', bundleCall((() => { const b = clone(bundle); b.payload.rules = []; return b; })()), /invalid signature/],
    ['bundle rules duplicated', bundleCall((() => { const b = clone(bundle); b.payload.rules.push(b.payload.rules[0]); return b; })()), /invalid signature/],
    ['another policy id', bundleCall(bundle, 'urn:other:policy'), /different policy/],
    ['untrusted authority', bundleCall(bundle, POLICY, []), /untrusted policy authority/],
  ];
  for (const [name, args, reason] of cases) {
    const r = run(args);
    assert.notEqual(r.status, 0, name);
    assert.notEqual(r.status, 2, name);
    assert.match(r.err, reason, name);
    assert.equal(r.err.trim().split('\n').length, 1, `${name}: one-line reason`);
    assert.doesNotMatch(r.out, /VALID/, name);
  }
});

test('an expired capability is refused', (t) => {
  const a = setup(t);
  if (!a) return;
  // Verified directly with a clock past its expiry.
  return import('../src/verify.mjs').then(({ verifyCapability }) => {
    const cap = a.read('capability.json');
    const far = BigInt(Date.now() + 3600 * 1000) * 1000n;
    assert.throws(() => verifyCapability(cap, a.read('request.json'), a.read('issuers.json'), far), /capability has expired/);
    assert.doesNotThrow(() => verifyCapability(cap, a.read('request.json'), a.read('issuers.json')));
  });
});

test('usage errors exit 2', () => {
  for (const args of [[], ['verify-capability'], ['bogus', 'a'], ['current-policy-version']]) {
    const r = run(args);
    assert.equal(r.status, 2, String(args));
    assert.match(r.err, /^usage: /);
  }
});

test('the current version skips revoked and out-of-window payloads', () => {
  return import('../src/verify.mjs').then(({ currentPolicyVersion }) => {
    const p = (version, nb, na) => ({ policy_id: 'urn:p', version: BigInt(version), not_before: nb, not_after: na });
    const now = 1767225600000000n; // 2026-01-01T00:00:00Z
    const bundles = [
      p(1, '2025-12-31T00:00:00Z', '2026-01-02T00:00:00Z'),
      p(2, '2025-12-31T00:00:00Z', '2026-01-02T00:00:00+00:00'),
      p(3, '2026-01-01T00:00:00.000001Z', '2026-01-02T00:00:00Z'),
      p(4, '2025-12-31T00:00:00Z', '2026-01-01T00:00:00Z'),
    ];
    assert.equal(currentPolicyVersion(bundles, [], now), 2n);
    assert.equal(currentPolicyVersion(bundles, ['urn:p:2'], now), 1n);
    assert.equal(currentPolicyVersion(bundles, ['urn:p:2', 'urn:p:1'], now), null);
    assert.throws(() => currentPolicyVersion([{ ...bundles[0], version: 1.0 }], [], now), /positive integer/);
    assert.equal(canonicalText({ b: 1n, a: [true, null] }), '{"a":[true,null],"b":1}');
  });
});

// Capabilities re-signed here with a key of the test's own, so the checks
// behind the signature are reached.
test('member tests behind the signature', async (t) => {
  const a = setup(t);
  if (!a) return;
  const crypto = await import('node:crypto');
  const { verifyCapability } = await import('../src/verify.mjs');
  const { contentId } = await import('../src/envelope.mjs');
  const { canonicalBytes } = await import('../src/json.mjs');
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'jwk' }).x;
  const kid = 'quorvanta:key:ed25519:' + raw;
  const tag = Buffer.concat([Buffer.from('GEYVEKVLT-GDYGZN-ZOACXHWL-O3', 'ascii'), Buffer.from([0])]);
  const resign = (change) => {
    const p = parseJson(dump(a.read('capability.json').payload));
    p.issuer = kid;
    change(p);
    delete p.capability_id;
    delete p.root_capability_id;
    p.capability_id = contentId('quorvanta:cap', p);
    p.root_capability_id = p.capability_id;
    const message = Buffer.concat([tag, canonicalBytes({ alg: 'EdDSA', kid, payload: p })]);
    const signature = crypto.sign(null, message, privateKey).toString('base64url');
    return { alg: 'EdDSA', kid, payload: p, signature };
  };
  const req = a.read('request.json');
  const cases = [
    ['unchanged', () => {}, null],
    ['unknown constraint', (p) => { p.constraints.max_torque = 1n; }, /unknown capability constraints: max_torque/],
    ['negative force', (p) => { p.constraints.max_force_newtons = -1n; }, /max_force_newtons must be a non-negative number/],
    ['force as boolean', (p) => { p.constraints.max_force_newtons = true; }, /max_force_newtons/],
    ['empty zones', (p) => { p.constraints.allowed_zones = []; }, /allowed_zones must be a non-empty list/],
    ['depth over its limit', (p) => { p.delegation_allowed = true; p.delegation_depth = 2n; p.max_delegation_depth = 1n; }, /delegation depth exceeds its limit/],
    ['allowlist blank', (p) => { p.delegate_allowlist = [' ']; }, /delegate_allowlist must be a list or null/],
    ['tier as 1.0', (p) => { p.approval_tier = 1.0; }, /approval_tier/],
    ['unknown obligation', (p) => { p.obligations = ['dance']; }, /obligations are invalid/],
    ['lifetime over 300 s', (p) => { p.expires_at = '2999-01-01T00:00:00Z'; }, /lifetime exceeds/],
    ['target outside the scope', (p) => { p.target = 'urn:quorvanta:conformance:other:*'; }, /target scope mismatch/],
  ];
  for (const [name, change, reason] of cases) {
    const env = resign(change);
    if (reason === null) assert.doesNotThrow(() => verifyCapability(env, req, [kid]), name);
    else assert.throws(() => verifyCapability(env, req, [kid]), reason, name);
  }
  // the same request written with an equivalent offset has the same digest
  const shifted = parseJson(dump(req));
  if (shifted.issued_at.endsWith('Z')) {
    shifted.issued_at = shifted.issued_at.slice(0, -1) + '+00:00';
    assert.doesNotThrow(() => verifyCapability(resign(() => {}), shifted, [kid]));
  }
});
