// The checks the sibling redoes: a capability against its request, a
// receipt chain, a policy bundle, and the current version among bundle
// payloads. Each raises VerifyError with a one-line reason.
import { VerifyError, canonicalText, isInteger, isNumber, isObject, isText, jsonEqual } from './json.mjs';
import { contentId, digest, isDigestText, verifyEnvelope } from './envelope.mjs';
import { globMatch } from './glob.mjs';
import { formatTime, nowMicros, parseTime } from './time.mjs';

const KNOWN_OBLIGATIONS = new Set(['logAuditEvent', 'preserveEvidence', 'emitActionReceipt']);

// The white-space characters that make a text blank: tab to carriage
// return, the information separators U+001C to U+001F, the space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 (U+FEFF and U+180E are not among them).
const BLANK = /^[\t\n\v\f\r\u001c-\u001f \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;
export function isBlank(s) {
  return BLANK.test(s);
}
function nonBlank(v) {
  return isText(v) && !isBlank(v);
}
function nonBlankTexts(v) {
  return Array.isArray(v) && v.length > 0 && v.every(nonBlank);
}
function intIn(v, lo, hi) {
  return isInteger(v) && v >= BigInt(lo) && v <= BigInt(hi);
}
function without(obj, names) {
  const out = Object.create(null);
  for (const k of Object.keys(obj)) if (!names.includes(k)) out[k] = obj[k];
  return out;
}
// Code-point order (bytewise UTF-8), for names in messages.
function byCodePoint(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function fail(reason) {
  throw new VerifyError(reason);
}

const REQUEST_MEMBERS = ['type', 'version', 'request_id', 'agent', 'target', 'action', 'purpose', 'issued_at', 'context'];

// An action request read from its object form, validated as the record
// validates itself: exactly its members, its type and version, the five
// texts not blank, `context` an object and `issued_at` a timestamp with an
// offset. Returns the request in its one object form, `issued_at` written
// again in the timestamp text form (UTC, "Z", a fraction only when
// non-zero), so an equivalent offset gives the same digest.
export function readRequest(request) {
  if (!isObject(request)) fail('request must be a JSON object');
  const unknown = Object.keys(request).filter((k) => !REQUEST_MEMBERS.includes(k)).sort(byCodePoint);
  if (unknown.length) fail('unknown action request members: ' + unknown.join(', '));
  if (request.type !== 'quorvanta:ActionRequest') fail('not an action request');
  if (request.version !== '0.1') fail('unsupported action request version');
  for (const name of ['request_id', 'agent', 'target', 'action', 'purpose'])
    if (!nonBlank(request[name])) fail(`${name} must be a non-empty string`);
  if (!isObject(request.context)) fail('context must be an object');
  if (!('issued_at' in request)) fail('request issued_at is missing');
  const issued = parseTime(request.issued_at);
  const out = Object.create(null);
  for (const k of REQUEST_MEMBERS) out[k] = request[k];
  out.issued_at = formatTime(issued);
  return out;
}

const V01 = ['type', 'version', 'issuer', 'agent', 'target', 'action', 'purpose', 'request_digest', 'policy_digest',
  'matched_policy_ids', 'obligations', 'issued_at', 'not_before', 'expires_at', 'nonce', 'capability_id'];
const V02 = ['type', 'version', 'issuer', 'agent', 'target', 'actions', 'purposes', 'request_digest', 'policy_digest',
  'matched_policy_ids', 'obligations', 'issued_at', 'not_before', 'expires_at', 'nonce', 'parent_capability_id',
  'constraints', 'approval_tier', 'delegation_allowed', 'max_delegation_depth', 'delegate_agent',
  'delegation_depth', 'delegate_allowlist', 'capability_id', 'root_capability_id'];

function sameMembers(obj, names) {
  const keys = Object.keys(obj);
  return keys.length === names.length && names.every((n) => Object.prototype.hasOwnProperty.call(obj, n));
}

// A capability envelope for `request` (its JSON object form), issued by a
// key in `issuers`, valid at `now` (microseconds).
export function verifyCapability(envelope, requestObject, issuers, now = nowMicros()) {
  const request = readRequest(requestObject);
  const p = verifyEnvelope(envelope);
  const version = p.version;
  if (version === '0.1') {
    if (!sameMembers(p, V01)) fail('capability fields do not match the v0.1 schema');
  } else if (version === '0.2' || version === '1.0') {
    if (!sameMembers(p, V02)) fail('capability fields do not match the v0.2 schema');
    if (!(p.parent_capability_id === null || nonBlank(p.parent_capability_id)))
      fail('v0.2 capability parent id must be a string or null');
    if (!isObject(p.constraints)) fail('v0.2 capability constraints must be an object');
    const unknown = Object.keys(p.constraints)
      .filter((k) => !['allowed_zones', 'max_velocity_mps', 'max_force_newtons'].includes(k))
      .sort(byCodePoint);
    if (unknown.length) fail('unknown capability constraints: ' + unknown.join(', '));
    for (const name of ['max_force_newtons', 'max_velocity_mps']) {
      const v = p.constraints[name];
      if (!(v === undefined || v === null || (isNumber(v) && v >= 0)))
        fail(`capability ${name} must be a non-negative number`);
    }
    const zones = p.constraints.allowed_zones;
    if (!(zones === undefined || zones === null || nonBlankTexts(zones)))
      fail('capability allowed_zones must be a non-empty list');
    if (!intIn(p.approval_tier, 0, 2)) fail('capability approval_tier must be an integer between 0 and 2');
    if (typeof p.delegation_allowed !== 'boolean') fail('capability delegation_allowed must be a boolean');
    if (!intIn(p.max_delegation_depth, 0, 3)) fail('capability max_delegation_depth must be an integer between 0 and 3');
    if (!intIn(p.delegation_depth, 0, 3)) fail('capability delegation_depth must be an integer between 0 and 3');
    if (p.delegation_allowed && p.delegation_depth > p.max_delegation_depth)
      fail('capability delegation depth exceeds its limit');
    if (!(p.delegate_agent === null || nonBlank(p.delegate_agent)))
      fail('capability delegate_agent must be a non-empty string or null');
    if (!nonBlank(p.root_capability_id)) fail('capability root_capability_id must be a non-empty string');
    const allow = p.delegate_allowlist;
    if (!(allow === null || (Array.isArray(allow) && allow.every(nonBlank))))
      fail('capability delegate_allowlist must be a list or null');
    if (!nonBlankTexts(p.actions)) fail('v0.2 capability actions must be a non-empty list');
    if (!nonBlankTexts(p.purposes)) fail('v0.2 capability purposes must be a non-empty list');
  } else {
    fail('unsupported capability version');
  }
  if (p.type !== 'quorvanta:PhysicalActionCapability') fail('wrong capability type');
  if (p.issuer !== envelope.kid) fail('capability issuer does not match signing key');
  if (!isText(p.issuer) || !issuers.includes(p.issuer)) fail('untrusted capability issuer');
  if (p.request_digest !== digest(request)) fail('capability does not authorize this request');
  if (version === '0.1') {
    if (p.agent !== request.agent) fail('capability agent mismatch');
    if (p.target !== request.target) fail('capability target mismatch');
    if (p.action !== request.action) fail('capability action mismatch');
    if (p.purpose !== request.purpose) fail('capability purpose mismatch');
  } else {
    if (p.delegate_agent === null && request.agent !== p.agent) fail('capability agent mismatch');
    if (p.delegate_agent !== null && request.agent !== p.delegate_agent) fail('capability delegate agent mismatch');
    if (!isText(p.target) || !globMatch(p.target, request.target))
      fail('capability target scope mismatch');
    if (!p.actions.includes(request.action)) fail('capability action scope mismatch');
    if (!p.purposes.includes(request.purpose)) fail('capability purpose scope mismatch');
  }
  let issued, notBefore, expires;
  try {
    issued = parseTime(p.issued_at);
    notBefore = parseTime(p.not_before);
    expires = parseTime(p.expires_at);
  } catch {
    fail('invalid capability time window');
  }
  if (notBefore < issued || expires <= notBefore) fail('invalid capability time window');
  if (expires - notBefore > 300000000n) fail('capability lifetime exceeds protocol maximum');
  if (now < notBefore) fail('capability is not active yet');
  if (now >= expires) fail('capability has expired');
  // At least 20 characters, counted as code points.
  if (!isText(p.nonce) || Array.from(p.nonce).length < 20) fail('capability nonce is invalid');
  if (!Array.isArray(p.matched_policy_ids) || p.matched_policy_ids.length === 0)
    fail('capability has no matching policy');
  if (!p.matched_policy_ids.every(nonBlank)) fail('capability matching policies are invalid');
  if (!Array.isArray(p.obligations) || !p.obligations.every((o) => isText(o) && KNOWN_OBLIGATIONS.has(o)))
    fail('capability obligations are invalid');
  if (!isDigestText(p.policy_digest)) fail('capability policy digest is invalid');
  if (!isText(p.capability_id)) fail('capability has no identifier');
  if (contentId('quorvanta:cap', without(p, ['capability_id', 'root_capability_id'])) !== p.capability_id)
    fail('capability identifier is inconsistent');
  if (version !== '0.1' && p.parent_capability_id === null && p.root_capability_id !== p.capability_id)
    fail('root capability must be its own root');
  return p;
}

function obligationResultsValid(results) {
  if (!Array.isArray(results) || results.length === 0) return false;
  for (const r of results) {
    if (!isObject(r)) return false;
    if (Object.keys(r).some((k) => !['status', 'obligation', 'failure_reason'].includes(k))) return false;
    if (!isText(r.obligation) || !KNOWN_OBLIGATIONS.has(r.obligation)) return false;
    if (!['failed', 'pending', 'satisfied'].includes(r.status)) return false;
    if ('failure_reason' in r && r.failure_reason !== null && !nonBlank(r.failure_reason)) return false;
    if (r.status === 'failed' && !nonBlank(r.failure_reason)) return false;
  }
  return true;
}

// A receipt chain, in order, every receipt signed by a listed executor.
export function verifyReceipts(entries, executors) {
  if (!Array.isArray(entries)) fail('receipts must be a JSON array');
  const seen = new Set();
  let previous = null;
  entries.forEach((envelope, index) => {
    const at = `receipt ${index}: `;
    let p;
    try {
      p = verifyEnvelope(envelope);
    } catch (e) {
      fail(at + e.message);
    }
    if (p.type !== 'quorvanta:PhysicalActionReceipt') fail(at + 'wrong receipt type');
    if (p.version !== '0.1' && p.version !== '1.0') fail(at + 'unsupported receipt version');
    if (p.version === '1.0') {
      const hasResults = 'obligation_results' in p;
      const hasReason = 'failure_reason' in p;
      if (!hasResults && !hasReason) fail(at + 'a 1.0 receipt records neither obligation results nor a failure reason');
      if (hasReason && !nonBlank(p.failure_reason)) fail(at + 'invalid failure_reason');
      if (hasResults && !obligationResultsValid(p.obligation_results)) fail(at + 'invalid obligation_results');
    }
    if (p.executor !== envelope.kid) fail(at + 'executor does not match signing key');
    if (!isText(p.executor) || !executors.includes(p.executor)) fail(at + 'untrusted executor');
    if (!isText(p.capability_id) || seen.has(p.capability_id)) fail(at + 'capability id missing or repeated');
    seen.add(p.capability_id);
    if (!isText(p.receipt_id) || contentId('quorvanta:receipt', without(p, ['receipt_id'])) !== p.receipt_id)
      fail(at + 'receipt identifier is inconsistent');
    if (!Object.prototype.hasOwnProperty.call(p, 'previous_receipt_hash') || p.previous_receipt_hash !== previous)
      fail(at + 'broken hash chain');
    // Every envelope, the last one too, must be one a next receipt can link
    // to: an envelope without a digest (an ignored member that canonical
    // JSON refuses) ends the chain as invalid.
    try {
      previous = digest(envelope);
    } catch (e) {
      fail(at + 'the envelope has no digest: ' + e.message);
    }
  });
  return entries.length;
}

const RULE_REQUIRED = ['policy_id', 'issuer', 'target', 'effect', 'actions'];

function checkRule(rule) {
  if (!isObject(rule)) fail('each policy rule must be an object');
  for (const name of RULE_REQUIRED) if (!(name in rule)) fail(`invalid policy rule: '${name}'`);
  for (const name of ['policy_id', 'issuer', 'target']) if (!nonBlank(rule[name])) fail(`invalid policy rule: ${name}`);
  if (rule.effect !== 'allow' && rule.effect !== 'deny') fail('invalid policy rule: effect must be allow or deny');
  const texts = (v) => Array.isArray(v) && v.length > 0 && v.every(nonBlank);
  if (!texts(rule.actions)) fail('invalid policy rule: actions');
  for (const name of ['subjects', 'purposes']) if (name in rule && !texts(rule[name])) fail(`invalid policy rule: ${name}`);
  if ('obligations' in rule && !(Array.isArray(rule.obligations) && rule.obligations.every(isText)))
    fail('invalid policy rule: obligations');
  if ('constraints' in rule && !isObject(rule.constraints)) fail('invalid policy rule: constraints');
  if ('source' in rule && !isObject(rule.source)) fail('invalid policy rule: source');
  if ('priority' in rule && !isInteger(rule.priority)) fail('invalid policy rule: priority');
}

function bundleWindow(p) {
  if (!('not_before' in p) || !('not_after' in p)) fail('policy bundle window is missing');
  const notBefore = parseTime(p.not_before);
  const notAfter = parseTime(p.not_after);
  if (!(notAfter > notBefore)) fail('not_after must be after not_before');
  return [notBefore, notAfter];
}

// A signed policy bundle from a listed authority for `policyId`, inside
// its window at `now`.
export function verifyPolicyBundle(envelope, authorities, policyId, now = nowMicros()) {
  const p = verifyEnvelope(envelope);
  if (p.type !== 'quorvanta:PolicyBundle') fail('wrong policy bundle type');
  if (p.schema_version !== '0.1') fail('unsupported policy bundle version');
  if (!isText(p.issuer) || !authorities.includes(p.issuer)) fail('untrusted policy authority');
  if (p.issuer !== envelope.kid) fail('policy bundle issuer does not match signing key');
  if (!nonBlank(p.policy_id)) fail('policy_id must be a non-empty string');
  if (policyId !== undefined && p.policy_id !== policyId) fail('policy bundle is for a different policy');
  if (!isInteger(p.version) || p.version < 1n) fail('bundle version must be a positive integer');
  const prev = p.previous_version_digest;
  if (!(prev === undefined || prev === null || isDigestText(prev)))
    fail('previous_version_digest must be a sha256 digest or None');
  if (!Array.isArray(p.rules) || p.rules.length === 0) fail('a policy bundle must contain at least one rule');
  if (p.policy_digest !== digest({ rules: p.rules })) fail('policy rules do not match the signed digest');
  p.rules.forEach(checkRule);
  const [notBefore, notAfter] = bundleWindow(p);
  if (!(notBefore <= now && now < notAfter)) fail('policy bundle is outside its validity window');
  return p;
}

// "<policy id>:<version>", split at the last colon: the id not blank, the
// version a positive decimal integer without sign or leading zero.
function revokedEntry(entry) {
  const m = /^(.+):([1-9][0-9]*)$/su.exec(entry);
  if (!m || isBlank(m[1]) || BigInt(m[2]) > 9007199254740991n) fail(`revoked version ${JSON.stringify(entry)} is not "<policy id>:<version>"`);
  return `${m[1]}:${BigInt(m[2])}`;
}

// The current version among bundle payloads of one policy: the highest
// version whose window holds `now` and that is not revoked. Every payload
// must be a well-formed bundle payload of the same policy, and one version
// must not be given by two different payloads.
export function currentPolicyVersion(payloads, revoked = [], now = nowMicros()) {
  if (!Array.isArray(payloads)) fail('bundles must be a JSON array of bundle payloads');
  if (!Array.isArray(revoked) || !revoked.every(isText)) fail('revoked must be a JSON array of strings');
  const revokedSet = new Set(revoked.map(revokedEntry));
  const byVersion = new Map();
  let policyId = null;
  let best = null;
  for (const p of payloads) {
    if (!isObject(p)) fail('each bundle payload must be an object');
    if (p.type !== 'quorvanta:PolicyBundle') fail('wrong policy bundle type');
    if (p.schema_version !== '0.1') fail('unsupported policy bundle version');
    if (!nonBlank(p.policy_id)) fail('policy_id must be a non-empty string');
    if (policyId !== null && p.policy_id !== policyId) fail('bundle payloads name more than one policy');
    policyId = p.policy_id;
    if (!isInteger(p.version) || p.version < 1n) fail('bundle version must be a positive integer');
    const form = canonicalText(p);
    if (byVersion.has(p.version) && byVersion.get(p.version) !== form)
      fail('a different bundle is already active for this version');
    byVersion.set(p.version, form);
    const [notBefore, notAfter] = bundleWindow(p);
    if (revokedSet.has(`${p.policy_id}:${p.version}`)) continue;
    if (!(notBefore <= now && now < notAfter)) continue;
    if (best === null || p.version > best) best = p.version;
  }
  return best;
}

export { jsonEqual };
