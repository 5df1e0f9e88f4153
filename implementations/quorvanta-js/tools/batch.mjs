#!/usr/bin/env node
// Runs many calls of the command line in one process, for the other
// implementations' agreement checks:
//
//   node tools/batch.mjs <calls.json>
//
// calls.json is a JSON array of calls, each the array of its arguments.
// Prints one line per call: {"status": ..., "out": ..., "err": ...}, what
// the call run on its own would have given.
import fs from 'node:fs';
import { main } from '../src/cli.mjs';

const calls = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
for (const args of calls) {
  let out = '';
  let err = '';
  const status = main(args, (s) => { out += s; }, (s) => { err += s; });
  process.stdout.write(JSON.stringify({ status, out, err }) + '\n');
}
