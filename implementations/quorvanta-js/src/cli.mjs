#!/usr/bin/env node
// quorvanta-js: an independent verifier of Quorvanta artefacts.
//
//   verify-capability <capability.json> <request.json> <issuers.json>
//   verify-receipts <receipts.json> <executors.json>
//   verify-policy-bundle <bundle.json> <authorities.json> <policy id>
//   current-policy-version <bundles.json> [revoked.json]
//
// A verified artefact prints its verdict on standard output and exits 0; a
// refusal prints a one-line reason on standard error and exits 1; a usage
// error exits 2.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { VerifyError, parseJson } from './json.mjs';
import { currentPolicyVersion, verifyCapability, verifyPolicyBundle, verifyReceipts } from './verify.mjs';

const USAGE = `usage: quorvanta-js verify-capability <capability.json> <request.json> <issuers.json>
       quorvanta-js verify-receipts <receipts.json> <executors.json>
       quorvanta-js verify-policy-bundle <bundle.json> <authorities.json> <policy-id>
       quorvanta-js current-policy-version <bundles.json> [revoked.json]`;

function readJson(path) {
  let bytes;
  try {
    bytes = fs.readFileSync(path);
  } catch (e) {
    throw new VerifyError(`cannot read ${path}: ${e.code ?? e.message}`);
  }
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new VerifyError(`${path} is not valid UTF-8`);
  }
  return parseJson(text);
}

function keyIds(path) {
  const ids = readJson(path);
  if (!Array.isArray(ids) || !ids.every((i) => typeof i === 'string'))
    throw new VerifyError(`${path} must be a JSON array of key ids`);
  return ids;
}

const COMMANDS = {
  'verify-capability': {
    args: [3],
    run: ([cap, req, issuers]) => {
      verifyCapability(readJson(cap), readJson(req), keyIds(issuers));
      return 'CAPABILITY VALID';
    },
  },
  'verify-receipts': {
    args: [2],
    run: ([receipts, executors]) => {
      const n = verifyReceipts(readJson(receipts), keyIds(executors));
      return `RECEIPT CHAIN VALID (${n} receipts)`;
    },
  },
  'verify-policy-bundle': {
    args: [3],
    run: ([bundle, authorities, policyId]) => {
      const p = verifyPolicyBundle(readJson(bundle), keyIds(authorities), policyId);
      return `POLICY BUNDLE VALID (${p.policy_id} version ${p.version})`;
    },
  },
  'current-policy-version': {
    args: [1, 2],
    run: ([bundles, revoked]) => {
      const v = currentPolicyVersion(readJson(bundles), revoked === undefined ? [] : readJson(revoked));
      return JSON.stringify({ version: v === null ? null : Number(v) });
    },
  },
};

// Runs one call with its arguments, writing to `out` and `err` (functions
// taking a text); returns the exit status.
export function main(argv, out = (s) => process.stdout.write(s), err = (s) => process.stderr.write(s)) {
  const [name, ...args] = argv;
  const command = Object.prototype.hasOwnProperty.call(COMMANDS, name) ? COMMANDS[name] : undefined;
  if (!command || !command.args.includes(args.length)) {
    err(USAGE + '\n');
    return 2;
  }
  try {
    out(command.run(args) + '\n');
    return 0;
  } catch (e) {
    const reason = e instanceof VerifyError ? e.message : `internal error: ${e?.message ?? e}`;
    err(reason.replace(/[\r\n]+/g, ' ') + '\n');
    return 1;
  }
}

if (process.argv[1] !== undefined && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url))
  process.exitCode = main(process.argv.slice(2));
