// The four commands on artefacts made by the C++ library, and on mutated
// copies of them, each accepted or refused as the protocol says.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import crypto from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonicalBytes, canonicalText, parseJson } from '../src/json.mjs';
import { contentId, digest } from '../src/envelope.mjs';
import { artefactProgram, otherVerifiers, run, runCppBatch, runGo, runHere, tempDir, writeArtefacts } from './support.mjs';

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

// The table of calls: each made by this sibling and, in the three-way
// agreement check, by the C++ library and the Go sibling too, which must
// give the same verdict. A case's `differs` names an implementation known
// to give the other verdict, and why; it must keep giving it.
function runTable(dir, cases) {
  for (const c of cases) {
    const r = runHere(c.args);
    if (c.valid) {
      assert.equal(r.status, 0, `${c.name}: ${r.err}`);
      assert.match(r.out, c.out ?? /VALID/, c.name);
    } else {
      assert.equal(r.status, 1, `${c.name}: status ${r.status}, stdout ${r.out}`);
      assert.match(r.err, c.reason, c.name);
      assert.equal(r.err.trim().split('\n').length, 1, `${c.name}: one-line reason`);
      assert.doesNotMatch(r.out, /VALID/, c.name);
    }
    c.result = r;
  }
  const others = otherVerifiers();
  if (!others) return;
  const cpp = runCppBatch(others.cpp, dir, cases.map((c) => c.args));
  // The `quorvanta` program answers with the library's verifiers: its
  // known differences are the library's.
  const qv = others.quorvanta ? runCppBatch(others.quorvanta, dir, cases.map((c) => c.args)) : null;
  const disagreements = [];
  cases.forEach((c, k) => {
    const answers = [['C++', cpp[k]], ['Go', runGo(others.go, c.args)], ...(qv ? [['quorvanta', qv[k]]] : [])];
    for (const [label, o] of answers) {
      const differs = c.differs?.[label === 'quorvanta' ? 'C++' : label];
      const expected = differs ? !c.valid : c.valid;
      if ((o.status === 0) !== expected || (o.status !== 0 && o.status !== 1)) {
        disagreements.push(`${c.name}: ${label} exits ${o.status} (${o.err.trim() || o.out.trim()})`);
      } else if (expected && !differs && c.args[0] === 'current-policy-version') {
        if (JSON.parse(o.out).version !== JSON.parse(c.result.out).version)
          disagreements.push(`${c.name}: ${label} prints ${o.out.trim()}, this sibling ${c.result.out.trim()}`);
      }
    }
  });
  assert.deepEqual(disagreements, [], 'verdicts of the other implementations');
}

// Instants written as texts: the UTC date and time of `ms` shifted by an
// offset in minutes.
function wallClock(ms, offsetMinutes = 0) {
  const iso = new Date(ms + offsetMinutes * 60000).toISOString();
  return { date: iso.slice(0, 10), hh: iso.slice(11, 13), mm: iso.slice(14, 16) };
}

test('every call of the table', async (t) => {
  const a = setup(t);
  if (!a) return;
  const cap = a.read('capability.json');
  const req = a.read('request.json');
  const receipts = a.read('receipts.json');
  const bundle = a.read('policy-bundle-v2.json');
  const payloads = a.read('policy-bundles.json');
  const clone = (v) => parseJson(dump(v));
  const text = (name, body) => {
    const p = a.file(`${name}.json`);
    fs.writeFileSync(p, body);
    return p;
  };
  const capCall = (c, r = req, issuers = a.read('issuers.json')) => [
    'verify-capability', typeof c === 'string' ? c : a.write('c.json', c), typeof r === 'string' ? r : a.write('r.json', r),
    a.write('i.json', issuers)];
  const recCall = (entries, executors = a.read('executors.json')) => [
    'verify-receipts', typeof entries === 'string' ? entries : a.write('rc.json', entries), a.write('e.json', executors)];
  const bundleCall = (b, policy = POLICY, authorities = a.read('policy-authorities.json')) => [
    'verify-policy-bundle', typeof b === 'string' ? b : a.write('b.json', b), a.write('a.json', authorities), policy];
  const currentCall = (bundles, revoked) => ['current-policy-version', typeof bundles === 'string' ? bundles : a.write('pb.json', bundles),
    ...(revoked === undefined ? [] : [a.write('pr.json', revoked)])];
  const flipSignature = (env) => {
    const e = clone(env);
    const s = e.signature;
    e.signature = s.slice(0, 10) + (s[10] === 'A' ? 'B' : 'A') + s.slice(11);
    return e;
  };
  // An envelope's JSON text with a member inserted at its start, written as
  // given (so number tokens and repeated names reach the readers as they are).
  const withLeadingText = (env, member) => dump(env).replace(/^\{/, `{${member}, `);

  // Payloads re-signed with a key of the test's own, so the checks behind
  // the signature are reached.
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const kid = 'quorvanta:key:ed25519:' + publicKey.export({ format: 'jwk' }).x;
  const tag = Buffer.concat([Buffer.from('GEYVEKVLT-GDYGZN-ZOACXHWL-O3', 'ascii'), Buffer.from([0])]);
  const sign = (p) => {
    const message = Buffer.concat([tag, canonicalBytes({ alg: 'EdDSA', kid, payload: p })]);
    return { alg: 'EdDSA', kid, payload: p, signature: crypto.sign(null, message, privateKey).toString('base64url') };
  };
  const resign = (change) => {
    const p = clone(cap.payload);
    p.issuer = kid;
    change(p);
    delete p.capability_id;
    delete p.root_capability_id;
    p.capability_id = contentId('quorvanta:cap', p);
    p.root_capability_id = p.capability_id;
    return sign(p);
  };
  const resignBundle = (change) => {
    const p = clone(bundle.payload);
    p.issuer = kid;
    change(p);
    p.policy_digest = digest({ rules: p.rules });
    return sign(p);
  };
  const ruleWith = (change) => (p) => change(p.rules[0]);
  const ours = [kid];
  // The same capability signed with an ML-DSA-65 key of the test's own.
  const mldsa = ml_dsa65.keygen(new Uint8Array(32).fill(7));
  const mldsaKid = 'quorvanta:key:mldsa65:' + Buffer.from(mldsa.publicKey).toString('base64url');
  const resignMldsa = (change) => {
    const p = clone(cap.payload);
    p.issuer = mldsaKid;
    change(p);
    delete p.capability_id;
    delete p.root_capability_id;
    p.capability_id = contentId('quorvanta:cap', p);
    p.root_capability_id = p.capability_id;
    const message = Buffer.concat([tag, canonicalBytes({ alg: 'ML-DSA-65', kid: mldsaKid, payload: p })]);
    const signature = Buffer.from(ml_dsa65.sign(new Uint8Array(message), mldsa.secretKey)).toString('base64url');
    return { alg: 'ML-DSA-65', kid: mldsaKid, payload: p, signature };
  };
  const mldsaDiffers = { Go: 'it verifies Ed25519 envelopes only' };
  // A request with other members, and a capability bound to its digest as
  // written (so only the request's own checks can refuse it).
  const requestWith = (change) => {
    const r = clone(req);
    change(r);
    return r;
  };
  const boundTo = (r, change = () => {}) => resign((p) => {
    change(p);
    p.request_digest = digest(r);
  });
  // One instant written in many forms: a whole hour (A) and half a second
  // after it (B); the capability is bound to the request's digest with the
  // instant in its own text form.
  const hourMs = Math.floor(Date.now() / 3600000) * 3600000;
  const A = wallClock(hourMs);
  const atA = requestWith((r) => { r.issued_at = `${A.date}T${A.hh}:00:00Z`; });
  const capA = a.write('capA.json', boundTo(atA));
  const atB = requestWith((r) => { r.issued_at = `${A.date}T${A.hh}:00:00.500000Z`; });
  const capB = a.write('capB.json', boundTo(atB));
  const timeCall = (capFile, issuedAt) => capCall(capFile, requestWith((r) => { r.issued_at = issuedAt; }), ours);
  const plus1 = wallClock(hourMs, 60);
  const plus530 = wallClock(hourMs, 330);
  const minus530 = wallClock(hourMs, -330);
  const longZero = '0.' + '0'.repeat(1200) + '1';
  const longOne = '1.' + '0'.repeat(1200);

  const timeForms = [
    ['a blank separator', `${A.date} ${A.hh}:00:00Z`, true],
    ['a lower-case t separator', `${A.date}t${A.hh}:00:00Z`, true],
    ['a tab separator', `${A.date}\t${A.hh}:00:00Z`, true],
    ['a letter separator', `${A.date}x${A.hh}:00:00Z`, true],
    ['an emoji separator', `${A.date}\u{1F600}${A.hh}:00:00Z`, true],
    ['HH:MM', `${A.date}T${A.hh}:00Z`, true],
    ['HH', `${A.date}T${A.hh}Z`, true],
    ['+00:00', `${A.date}T${A.hh}:00:00+00:00`, true],
    ['-00:00', `${A.date}T${A.hh}:00:00-00:00`, true],
    ['+0100', `${plus1.date}T${plus1.hh}:00:00+0100`, true],
    ['+01', `${plus1.date}T${plus1.hh}+01`, true],
    ['+0530', `${plus530.date}T${plus530.hh}:${plus530.mm}:00+0530`, true],
    ['-05:30', `${minus530.date}T${minus530.hh}:${minus530.mm}-05:30`, true],
    ['a lower-case z', `${A.date}T${A.hh}:00:00z`, false],
    ['no offset', `${A.date}T${A.hh}:00:00`, false],
    ['a date alone', A.date, false],
    ['an offset of 24 hours', `${A.date}T${A.hh}:00:00+24:00`, false],
    ['a separator and nothing more', `${A.date}T`, false],
    ['HH:M', `${A.date}T${A.hh}:0Z`, false],
    ['a fraction after HH:MM', `${A.date}T${A.hh}:00.5Z`, false],
    ['a trailing blank', `${A.date}T${A.hh}:00:00Z `, false],
  ].map(([name, form, valid]) => ({
    name: `request time: ${name}`, args: timeCall(capA, form), valid,
    reason: /invalid timestamp|timestamps must include a timezone/,
  }));
  const fractionForms = [
    ['",5"', `${A.date}T${A.hh}:00:00,5Z`, true],
    ['".5"', `${A.date}T${A.hh}:00:00.5Z`, true],
    ['7 fraction digits', `${A.date}T${A.hh}:00:00.5000000Z`, true],
    ['12 fraction digits, the last ones dropped', `${A.date}T${A.hh}:00:00.500000999999Z`, true],
    ['20 fraction digits', `${A.date}T${A.hh}:00:00.50000099999999999999Z`, true],
    ['a fraction without digits', `${A.date}T${A.hh}:00:00.Z`, false],
  ].map(([name, form, valid]) => ({
    name: `request time: ${name}`, args: timeCall(capB, form), valid, reason: /invalid timestamp/,
  }));
  // Instants the text form cannot write: the capability is bound to the
  // digest a reader that took them would compute.
  const edgeYears = [
    ['year 0000', '0000-01-01T00:00:00Z', '0000-01-01T00:00:00Z'],
    ['before year 1 in UTC', '0001-01-01T00:30:00+01:00', '0000-12-31T23:30:00Z'],
    ['after year 9999 in UTC', '9999-12-31T23:30:00-01:00', '10000-01-01T00:30:00Z'],
  ].map(([name, form, utc]) => ({
    name: `request time: ${name}`, valid: false, reason: /invalid timestamp/,
    args: capCall(boundTo(requestWith((r) => { r.issued_at = utc; })), requestWith((r) => { r.issued_at = form; }), ours),
  }));

  const malformedRequests = [
    ['a blank agent', (r) => { r.agent = ' '; }, (p) => { p.agent = ' '; }, /agent must be a non-empty string/],
    ['an agent of information separators', (r) => { r.agent = '\u001c\u001d'; }, (p) => { p.agent = '\u001c\u001d'; },
      /agent must be a non-empty string/],
    ['an empty request_id', (r) => { r.request_id = ''; }, undefined, /request_id must be a non-empty string/],
    ['context an array', (r) => { r.context = []; }, undefined, /context must be an object/],
    ['context missing', (r) => { delete r.context; }, undefined, /context must be an object/],
    ['issued_at missing', (r) => { delete r.issued_at; }, undefined, /issued_at/],
    ['issued_at without offset', (r) => { r.issued_at = r.issued_at.replace(/Z$/, ''); }, undefined,
      /timestamps must include a timezone/],
    ['issued_at a number', (r) => { r.issued_at = 1n; }, undefined, /timestamp must be a string/],
    ['a wrong type', (r) => { r.type = 'quorvanta:Other'; }, undefined, /not an action request/],
    ['a wrong version', (r) => { r.version = '0.2'; }, undefined, /unsupported action request version/],
    ['an unknown member', (r) => { r.extra = true; }, undefined, /unknown action request members: extra/],
  ].map(([name, change, capChange, reason]) => {
    const r = requestWith(change);
    return { name: `request with ${name}`, args: capCall(boundTo(r, capChange), r, ours), valid: false, reason };
  });

  const cases = [
    { name: 'capability as written', args: capCall(cap), valid: true },
    { name: 'capability signature character', args: capCall(flipSignature(cap)), reason: /invalid signature/ },
    { name: 'capability payload member', args: capCall((() => { const c = clone(cap); c.payload.target = 'urn:other'; return c; })()),
      reason: /invalid signature/ },
    { name: 'issuer not listed', args: capCall(cap, req, ['quorvanta:key:ed25519:someone']), reason: /untrusted capability issuer/ },
    { name: 'another agent', args: capCall(cap, (() => { const r = clone(req); r.agent = 'urn:robot:other'; return r; })()),
      reason: /does not authorize this request/ },
    { name: 'request with an integer beyond 2^53', args: capCall(cap, text('big', dump({ ...clone(req), context: { n: 9007199254740993n } }))),
      reason: /safe range/ },
    { name: 'request with the same instant at +00:00', args: capCall(cap, requestWith((r) => { r.issued_at = r.issued_at.replace(/Z$/, '+00:00'); })),
      valid: true },
    ...malformedRequests,
    ...timeForms,
    ...fractionForms,
    ...edgeYears,
    // member tests behind the signature
    { name: 're-signed unchanged', args: capCall(resign(() => {}), req, ours), valid: true },
    { name: 'unknown constraint', args: capCall(resign((p) => { p.constraints.max_torque = 1n; }), req, ours),
      reason: /unknown capability constraints: max_torque/ },
    { name: 'negative force', args: capCall(resign((p) => { p.constraints.max_force_newtons = -1n; }), req, ours),
      reason: /max_force_newtons must be a non-negative number/ },
    { name: 'force as boolean', args: capCall(resign((p) => { p.constraints.max_force_newtons = true; }), req, ours), reason: /max_force_newtons/ },
    { name: 'empty zones', args: capCall(resign((p) => { p.constraints.allowed_zones = []; }), req, ours), reason: /allowed_zones must be a non-empty list/ },
    { name: 'zones', args: capCall(resign((p) => { p.constraints.allowed_zones = ['zone-a']; }), req, ours), valid: true },
    { name: 'a blank zone', args: capCall(resign((p) => { p.constraints.allowed_zones = ['zone-a', '\t']; }), req, ours),
      reason: /allowed_zones must be a non-empty list/ },
    { name: 'a blank action', args: capCall(resign((p) => { p.actions = ['open', ' ']; }), req, ours), reason: /actions must be a non-empty list/ },
    { name: 'a blank purpose', args: capCall(resign((p) => { p.purposes = ['delivery', '\u2003']; }), req, ours),
      reason: /purposes must be a non-empty list/ },
    { name: 'depth over its limit', args: capCall(resign((p) => { p.delegation_allowed = true; p.delegation_depth = 2n; p.max_delegation_depth = 1n; }), req, ours),
      reason: /delegation depth exceeds its limit/ },
    { name: 'allowlist blank', args: capCall(resign((p) => { p.delegate_allowlist = [' ']; }), req, ours), reason: /delegate_allowlist must be a list or null/ },
    { name: 'allowlist of an information separator', args: capCall(resign((p) => { p.delegate_allowlist = ['\u001e']; }), req, ours),
      reason: /delegate_allowlist must be a list or null/ },
    { name: 'allowlist of a zero-width no-break space', args: capCall(resign((p) => { p.delegate_allowlist = ['\ufeff']; }), req, ours), valid: true },
    { name: 'policy id of a zero-width no-break space', args: capCall(resign((p) => { p.matched_policy_ids.push('\ufeff'); }), req, ours), valid: true },
    { name: 'policy id of information separators', args: capCall(resign((p) => { p.matched_policy_ids.push('\u001c\u001f'); }), req, ours),
      reason: /matching policies are invalid/ },
    { name: 'parent id of an information separator', args: capCall(resign((p) => { p.parent_capability_id = '\u001f'; }), req, ours),
      reason: /parent id must be a string or null/ },
    { name: 'tier as 1.0', args: capCall(resign((p) => { p.approval_tier = 1.0; }), req, ours), reason: /approval_tier/ },
    { name: 'unknown obligation', args: capCall(resign((p) => { p.obligations = ['dance']; }), req, ours), reason: /obligations are invalid/ },
    { name: 'lifetime over 300 s', args: capCall(resign((p) => { p.expires_at = '2999-01-01T00:00:00Z'; }), req, ours), reason: /lifetime exceeds/ },
    { name: 'target outside the scope', args: capCall(resign((p) => { p.target = 'urn:quorvanta:conformance:other:*'; }), req, ours),
      reason: /target scope mismatch/ },
    { name: 'a delegate agent', args: capCall(resign((p) => { p.delegate_agent = 'urn:quorvanta:conformance:agent:9'; }), req, ours),
      reason: /delegate agent mismatch/ },
    { name: 'nonce of ten emoji', args: capCall(resign((p) => { p.nonce = '\u{1F600}'.repeat(10); }), req, ours), reason: /nonce is invalid/ },
    { name: 'nonce of ten accented letters', args: capCall(resign((p) => { p.nonce = '\u00e9'.repeat(10); }), req, ours), reason: /nonce is invalid/ },
    { name: 'nonce of twenty emoji', args: capCall(resign((p) => { p.nonce = '\u{1F600}'.repeat(20); }), req, ours), valid: true },
    { name: 'nonce of 19 characters', args: capCall(resign((p) => { p.nonce = 'a'.repeat(19); }), req, ours), reason: /nonce is invalid/ },
    { name: 'an ML-DSA-65 capability', args: capCall(resignMldsa(() => {}), req, [mldsaKid]), valid: true, differs: mldsaDiffers },
    { name: 'an ML-DSA-65 capability, payload changed after signing', reason: /invalid signature/,
      args: capCall((() => { const e = resignMldsa(() => {}); e.payload.nonce += 'x'; return e; })(), req, [mldsaKid]) },
    { name: 'an ML-DSA-65 capability named EdDSA', reason: /invalid signature/,
      args: capCall({ ...resignMldsa(() => {}), alg: 'EdDSA' }, req, [mldsaKid]) },
    { name: 'an ML-DSA-65 capability with a blank action', reason: /actions must be a non-empty list/,
      args: capCall(resignMldsa((p) => { p.actions = ['open', ' ']; }), req, [mldsaKid]) },
    // the readers
    { name: 'capability with a byte-order mark', args: capCall(text('bom-cap', '\ufeff' + dump(cap))), reason: /byte-order mark/ },
    { name: 'request with a byte-order mark', args: capCall(cap, text('bom-req', '\ufeff' + dump(req))), reason: /byte-order mark/ },
    { name: 'an ignored member beyond 2^53', args: capCall(text('ignored-big', withLeadingText(cap, '"note": 9007199254740993'))), valid: true },
    { name: 'an ignored member beyond 2^64', args: capCall(text('ignored-huge', withLeadingText(cap, '"note": 18446744073709551616'))), valid: true,
      differs: { 'C++': 'its reader refuses an integer beyond 64 bits anywhere in a document' } },
    { name: 'an ignored member of 1,200 digits', args: capCall(text('ignored-long', withLeadingText(cap, `"note": ${longZero}`))), valid: true },
    { name: 'an ignored member beyond the doubles', args: capCall(text('ignored-inf', withLeadingText(cap, '"note": 1e400'))),
      reason: /out of range/ },
    { name: 'a signed number of 1,200 digits', valid: true,
      args: capCall(text('signed-long', dump(resign((p) => { p.constraints.max_force_newtons = 1.5; })).replace('"max_force_newtons": 1.5', `"max_force_newtons": ${longOne.replace(/^1\.0/, '1.5')}`)), req, ours) },
    { name: 'an ignored member nested to the deepest level read', valid: true,
      args: capCall(text('deep', withLeadingText(cap, `"note": ${'['.repeat(511)}${']'.repeat(511)}`))) },
    { name: 'an ignored member nested one level deeper', reason: /nesting too deep/,
      args: capCall(text('deeper', withLeadingText(cap, `"note": ${'['.repeat(512)}${']'.repeat(512)}`))) },
    { name: 'a repeated member name', args: capCall(text('repeated', withLeadingText(cap, '"note": 1, "note": 2'))), valid: true,
      differs: { Go: 'it refuses repeated member names' } },
    // receipts
    { name: 'receipts as written', args: recCall(receipts), valid: true, out: /RECEIPT CHAIN VALID/ },
    { name: 'receipt signature character', args: recCall([flipSignature(receipts[0]), receipts[1]]), reason: /invalid signature/ },
    { name: 'receipts swapped', args: recCall([receipts[1], receipts[0]]), reason: /broken hash chain/ },
    { name: 'receipt duplicated', args: recCall([receipts[0], receipts[0]]), reason: /repeated|broken/ },
    { name: 'chain truncated at the front', args: recCall([receipts[1]]), reason: /broken hash chain/ },
    { name: 'untrusted executor', args: recCall(receipts, ['quorvanta:key:ed25519:someone']), reason: /untrusted executor/ },
    { name: 'receipts with a byte-order mark', args: recCall(text('bom-rec', '\ufeff' + dump(receipts))), reason: /byte-order mark/ },
    { name: 'last receipt with an ignored member beyond 2^53', reason: /no digest/,
      args: recCall(text('rec-big', `[${dump(receipts[0])}, ${withLeadingText(receipts[1], '"note": 9007199254740993')}]`)) },
    // bundles
    { name: 'bundle as written', args: bundleCall(bundle), valid: true },
    { name: 'bundle rules emptied', args: bundleCall((() => { const b = clone(bundle); b.payload.rules = []; return b; })()), reason: /invalid signature/ },
    { name: 'bundle rules duplicated', args: bundleCall((() => { const b = clone(bundle); b.payload.rules.push(b.payload.rules[0]); return b; })()),
      reason: /invalid signature/ },
    { name: 'another policy id', args: bundleCall(bundle, 'urn:other:policy'), reason: /different policy/ },
    { name: 'untrusted authority', args: bundleCall(bundle, POLICY, []), reason: /untrusted policy authority/ },
    { name: 'bundle with a byte-order mark', args: bundleCall(text('bom-bundle', '\ufeff' + dump(bundle))), reason: /byte-order mark/ },
    { name: 'bundle re-signed unchanged', args: bundleCall(resignBundle(() => {}), POLICY, ours), valid: true },
    { name: 'rule source an object', args: bundleCall(resignBundle(ruleWith((r) => { r.source = { standard: 'W3C ODRL 2.2' }; })), POLICY, ours),
      valid: true },
    { name: 'rule source a text', args: bundleCall(resignBundle(ruleWith((r) => { r.source = 'W3C ODRL 2.2'; })), POLICY, ours),
      reason: /invalid policy rule/ },
    { name: 'rule source an array', args: bundleCall(resignBundle(ruleWith((r) => { r.source = []; })), POLICY, ours), reason: /invalid policy rule/ },
    { name: 'rule source null', args: bundleCall(resignBundle(ruleWith((r) => { r.source = null; })), POLICY, ours), reason: /invalid policy rule/ },
    { name: 'rule constraints a text', args: bundleCall(resignBundle(ruleWith((r) => { r.constraints = 'none'; })), POLICY, ours),
      reason: /invalid policy rule/ },
    { name: 'rule with a blank action', args: bundleCall(resignBundle(ruleWith((r) => { r.actions = ['open', '\u3000']; })), POLICY, ours),
      reason: /invalid policy rule/ },
    { name: 'rule with an unknown member', args: bundleCall(resignBundle(ruleWith((r) => { r.note = 'kept'; })), POLICY, ours), valid: true },
    { name: 'bundle window with a blank separator', valid: true,
      args: bundleCall(resignBundle((p) => { p.not_before = p.not_before.replace('T', ' '); }), POLICY, ours) },
    { name: 'bundle window in year 0000', reason: /invalid timestamp/,
      args: bundleCall(resignBundle((p) => { p.not_before = '0000-01-01T00:00:00Z'; }), POLICY, ours) },
    // the current version
    { name: 'current', args: currentCall(a.file('policy-bundles.json')), valid: true, out: /^\{"version":2\}$/m },
    { name: 'rollback', args: currentCall(a.file('policy-bundles.json'), a.read('policy-revoked.json')), valid: true, out: /^\{"version":1\}$/m },
    { name: 'both revoked', args: currentCall(payloads, [`${POLICY}:1`, `${POLICY}:2`]), valid: true, out: /^\{"version":null\}$/m },
    { name: 'nothing revoked', args: currentCall(payloads, []), valid: true, out: /^\{"version":2\}$/m },
    { name: 'a malformed revocation', args: currentCall(payloads, ['2']), reason: /is not "<policy id>:<version>"/ },
    { name: 'a revocation with a leading zero', args: currentCall(payloads, [`${POLICY}:02`]), reason: /is not "<policy id>:<version>"/ },
    { name: 'two payloads for version 2', reason: /different bundle is already active/,
      args: currentCall([...payloads, { ...clone(payloads[1]), issued_at: '2020-01-01T00:00:00Z' }]) },
    { name: 'the same payload twice', args: currentCall([...payloads, payloads[1]]), valid: true, out: /^\{"version":2\}$/m },
    { name: 'payloads of two policies', reason: /more than one policy/,
      args: currentCall([payloads[0], { ...clone(payloads[1]), policy_id: 'urn:other:policy' }]) },
    { name: 'a payload of another type', reason: /wrong policy bundle type/,
      args: currentCall([payloads[0], { ...clone(payloads[1]), type: 'quorvanta:Other' }]) },
    { name: 'a window with a separator of its own', valid: true, out: /^\{"version":2\}$/m,
      args: currentCall([payloads[0], { ...clone(payloads[1]), not_before: payloads[1].not_before.replace('T', '_') }]) },
    { name: 'a payload without an issuer', valid: true, out: /^\{"version":2\}$/m,
      args: currentCall([(() => { const p = clone(payloads[0]); delete p.issuer; return p; })(), payloads[1]]) },
    { name: 'the same payload for one version, its members reordered', valid: true, out: /^\{"version":2\}$/m,
      args: currentCall([payloads[0], payloads[1], Object.fromEntries(Object.entries(payloads[1]).reverse())]) },
    { name: 'an inverted window on a revoked version', reason: /not_after must be after not_before/,
      args: currentCall([{ ...clone(payloads[0]), not_after: payloads[0].not_before }, payloads[1]], [`${POLICY}:1`]) },
    { name: 'a payload without a window', reason: /window is missing/,
      args: currentCall([(() => { const p = clone(payloads[0]); delete p.not_after; return p; })(), payloads[1]]) },
    { name: 'bundle payloads with a byte-order mark', args: currentCall(text('bom-bundles', '\ufeff' + dump(payloads))), reason: /byte-order mark/ },
  ].map((c) => ({ valid: false, ...c }));
  runTable(a.dir, cases);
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
    const p = (version, nb, na) => ({
      type: 'quorvanta:PolicyBundle', schema_version: '0.1', policy_id: 'urn:p', version: BigInt(version), not_before: nb, not_after: na,
    });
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
