// Shared helpers of the suites: the C++ artefact writer, temporary
// directories, and running the command line.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

export function run(args) {
  const r = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}
