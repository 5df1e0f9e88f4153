// Canonical JSON, byte for byte against the C++ writer: the worked forms
// and seeded random values.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { canonicalBytes, canonicalText, parseJson } from '../src/json.mjs';
import { digest } from '../src/envelope.mjs';
import { artefactProgram, tempDir } from './support.mjs';

test('worked forms', () => {
  const forms = [
    [1.0, '1'], [-0.0, '0'], [0.000001, '0.000001'], [1.234e-6, '0.000001234'], [1e-7, '1e-7'],
    [1.5e-7, '1.5e-7'], [5e-324, '5e-324'], [123.456, '123.456'], [1e16, '10000000000000000'],
    [1e20, '100000000000000000000'], [2 ** 60, '1152921504606847000'], [1e21, '1e+21'], [1.5e21, '1.5e+21'],
  ];
  for (const [d, text] of forms) assert.equal(canonicalText(d), text, String(d));
  assert.equal(canonicalText(parseJson('{"b":1,"a":[true,null]}')), '{"a":[true,null],"b":1}');
  assert.equal(digest(parseJson('{"b":1,"a":[true,null]}')),
    'sha256:51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d');
  assert.equal(digest(parseJson('{}')), 'sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a');
  const names = parseJson('{"\\ud83d\\ude00":0,"\\uff61":0,"a":0,"\\u20ac":0,"1":0,"\\r":0}');
  assert.equal(canonicalText(names), '{"\\r":0,"1":0,"a":0,"\u20ac":0,"\u{1F600}":0,"\uff61":0}');
  assert.equal(canonicalText('\u2028\u001f/\u007f'), '"\\u2028\\u001f/\u007f"');
  assert.equal(canonicalText(9007199254740991n), '9007199254740991');
  assert.throws(() => canonicalText(parseJson('9007199254740992')), /safe range/);
  assert.equal(parseJson('9007199254740993'), 9007199254740993n);
  assert.equal(canonicalText(parseJson('9007199254740992.0')), '9007199254740992');
  assert.throws(() => parseJson('"\\ud800"'), /surrogate/);
  assert.throws(() => parseJson('1e400'), /out of range/);
});

test('numbers are read whole and kept exact; nesting is bounded', () => {
  // Integers of any length stay integers; canonical JSON refuses those
  // outside the safe range with their exact digits.
  const huge = '-' + '9'.repeat(1200);
  assert.equal(parseJson(huge), BigInt(huge));
  assert.throws(() => canonicalText(parseJson(`[${huge}]`)), new RegExp(`integer ${huge} is outside the safe range`));
  assert.equal(parseJson('{"a": 18446744073709551616}').a, 18446744073709551616n);
  // Doubles of any length are read whole; too small reads as zero, too
  // large is refused.
  assert.equal(parseJson('1.' + '0'.repeat(1200) + '5'), 1);
  assert.equal(parseJson('0.' + '0'.repeat(1200) + '1'), 0);
  assert.equal(parseJson('1e-400'), 0);
  for (const text of ['1e400', '-1e309', '1' + '0'.repeat(400) + '.0'])
    assert.throws(() => parseJson(text), /number out of range/, text.slice(0, 20));
  for (const text of ['01', '1.', '.5', '-', '1e', '1e+', '+1', '0x1', '1.e5', '-01'])
    assert.throws(() => parseJson(text), /invalid JSON/, text);
  assert.equal(parseJson('-0'), 0n);
  assert.equal(Object.is(parseJson('-0.0'), -0), true);
  // At most 512 arrays and objects nested in one another.
  assert.equal(parseJson('['.repeat(512) + ']'.repeat(512)).length, 1);
  assert.throws(() => parseJson('['.repeat(513) + ']'.repeat(513)), /nesting too deep/);
  assert.throws(() => parseJson('{"a":'.repeat(513) + '1' + '}'.repeat(513)), /nesting too deep/);
  // A byte-order mark is no white space.
  assert.throws(() => parseJson('\ufeff{}'), /byte-order mark/);
});

// A seeded generator (xorshift) of values that stress the writer.
function generator(seed) {
  let s = BigInt(seed) | 1n;
  const next = () => {
    s ^= (s << 13n) & 0xffffffffffffffffn;
    s ^= s >> 7n;
    s ^= (s << 17n) & 0xffffffffffffffffn;
    return Number(s & 0xffffffffn);
  };
  const pick = (a) => a[next() % a.length];
  const chars = ['a', 'B', '1', '"', '\\', '/', '\u007f', '\u2028', '\u2029', '\u00e9', '\uff61', '\u{1F600}',
    '\u{10FFFF}', '\ue000', '\u20ac', ' ', '\t', '\n'];
  for (let c = 0; c < 0x20; c++) chars.push(String.fromCharCode(c));
  const text = () => {
    let out = '';
    const n = next() % 8;
    for (let i = 0; i < n; i++) out += pick(chars);
    return out;
  };
  const doubles = [1e21, 1e21 - 65536, 9.999999999999999e20, 1e-7, 1.0000000000000001e-7, 9.99e-7, 1e-6, 0.1,
    -0.0, 5e-324, 1.7976931348623157e308, 123.456, 0.5, 2 ** 53, 2 ** 60, -1e-300];
  const value = (depth) => {
    const k = next() % (depth > 3 ? 5 : 7);
    switch (k) {
      case 0: return null;
      case 1: return next() % 2 === 0;
      case 2: return BigInt(next() % 2000001) - 1000000n;
      case 3: {
        if (next() % 2) return pick(doubles) * (next() % 2 ? 1 : -1);
        return (next() / 4294967296) * 10 ** ((next() % 60) - 30);
      }
      case 4: return text();
      case 5: {
        const a = [];
        for (let i = next() % 4; i > 0; i--) a.push(value(depth + 1));
        return a;
      }
      default: {
        const o = Object.create(null);
        for (let i = next() % 5; i > 0; i--) o[text()] = value(depth + 1);
        return o;
      }
    }
  };
  return value;
}

// JSON text that keeps the number kinds: integers as digits, doubles
// always with a fraction or an exponent.
function write(v) {
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') {
    const s = Object.is(v, -0) ? '-0.0' : String(v);
    return /[.e]/.test(s) ? s : s + '.0';
  }
  if (typeof v === 'string') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(write).join(',') + ']';
  if (v === null || typeof v === 'boolean') return String(v);
  return '{' + Object.keys(v).map((k) => JSON.stringify(k) + ':' + write(v[k])).join(',') + '}';
}

test('2,000 seeded values canonicalise byte for byte like the C++ writer', (t) => {
  const program = artefactProgram(t);
  if (!program) return;
  const dir = tempDir(t);
  const value = generator(20261215);
  const values = [];
  for (let i = 0; i < 2000; i++) values.push(value(0));
  const file = path.join(dir, 'values.json');
  fs.writeFileSync(file, '[' + values.map(write).join(',') + ']');
  const lines = execFileSync(program, ['canonical', file], { encoding: 'utf8', maxBuffer: 1 << 28 }).trim().split('\n');
  assert.equal(lines.length, values.length);
  values.forEach((v, i) => {
    const ours = canonicalBytes(parseJson(write(v))).toString('hex');
    assert.equal(lines[i], ours, `value ${i}: ${write(v)}`);
  });
});
