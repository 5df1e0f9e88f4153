// Shared helpers of the suites: the C++ artefact writer, temporary
// directories, and running the command line.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { main } from '../src/cli.mjs';

export const CLI = fileURLToPath(new URL('../src/cli.mjs', import.meta.url));
export const inCi = process.env.CI === 'true';

// The C++ program that writes artefacts, or null (the suites then skip,
// except under CI=true, where they fail).
export function artefactProgram(t) {
  const p = process.env.QV_ARTEFACTS;
  if (p && fs.existsSync(p)) return p;
  if (inCi) throw new Error('QV_ARTEFACTS must name the artefact writer under CI');
  t.skip('QV_ARTEFACTS is not set (run through ctest)');
  return null;
}

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvanta-js-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function writeArtefacts(program, dir) {
  execFileSync(program, ['write', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
}

// Runs the command line as its own process.
export function run(args) {
  const r = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// Runs one call of the command line in this process (the same code path
// without the process start).
export function runHere(args) {
  let out = '';
  let err = '';
  const status = main(args, (s) => { out += s; }, (s) => { err += s; });
  return { status, out, err };
}

// The other two implementations, when the suite runs as the three-way
// agreement check (QV_AGREEMENT=1): the C++ library's answers through the
// artefact writer, and the Go sibling's built verifier (QV_GO_VERIFIER);
// with them the library's own `quorvanta` program (QV_QUORVANTA) when it
// is named, which answers as the library does. Outside that check: null.
export function otherVerifiers() {
  if (!process.env.QV_AGREEMENT) return null;
  const cpp = process.env.QV_ARTEFACTS;
  const go = process.env.QV_GO_VERIFIER;
  const quorvanta = process.env.QV_QUORVANTA || null;
  if (!cpp || !fs.existsSync(cpp)) throw new Error('the agreement check needs QV_ARTEFACTS');
  if (!go || !fs.existsSync(go)) throw new Error('the agreement check needs QV_GO_VERIFIER');
  if (quorvanta && !fs.existsSync(quorvanta)) throw new Error(`QV_QUORVANTA names no program: ${quorvanta}`);
  return { cpp, go, quorvanta };
}

// The C++ library's results for many calls, from one process of the
// artefact writer: per call {status, out, err}.
export function runCppBatch(program, dir, calls) {
  const file = path.join(dir, 'calls.json');
  fs.writeFileSync(file, JSON.stringify(calls));
  const lines = execFileSync(program, ['batch', file], { encoding: 'utf8', maxBuffer: 1 << 26 }).trim().split('\n');
  if (lines.length !== calls.length) throw new Error(`the batch answered ${lines.length} of ${calls.length} calls`);
  return lines.map((l) => JSON.parse(l));
}

// Runs one call with the Go sibling's verifier.
export function runGo(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}
