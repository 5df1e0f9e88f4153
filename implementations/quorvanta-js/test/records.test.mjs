// The timestamp reader, blank texts and the request reader, on their own.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseJson } from '../src/json.mjs';
import { formatTime, parseTime } from '../src/time.mjs';
import { isBlank, readRequest } from '../src/verify.mjs';

const read = (text) => {
  try {
    return formatTime(parseTime(text));
  } catch (e) {
    return e.message;
  }
};

test('timestamps are read in every form the records accept', () => {
  const cases = [
    ['2025-01-02T03:04:05Z', '2025-01-02T03:04:05Z'],
    ['2025-01-02T03:04:05.1Z', '2025-01-02T03:04:05.100000Z'],
    ['2025-01-02 03:04:05+01:00', '2025-01-02T02:04:05Z'],
    ['2025-01-02t03:04:05Z', '2025-01-02T03:04:05Z'],
    ['2025-01-02\t03:04:05Z', '2025-01-02T03:04:05Z'],
    ['2025-01-02_03:04:05Z', '2025-01-02T03:04:05Z'],
    ['2025-01-02\u{1F600}03:04:05Z', '2025-01-02T03:04:05Z'],
    ['2025-01-02703:04:05Z', '2025-01-02T03:04:05Z'],
    ['2025-01-02T03:04Z', '2025-01-02T03:04:00Z'],
    ['2025-01-02T03Z', '2025-01-02T03:00:00Z'],
    ['2025-01-02T03:04:05,5Z', '2025-01-02T03:04:05.500000Z'],
    ['2025-01-02T03:04:05.1234567Z', '2025-01-02T03:04:05.123456Z'],
    ['2025-01-02T03:04:05.123456999999Z', '2025-01-02T03:04:05.123456Z'],
    ['2025-01-02T03:04:05+0100', '2025-01-02T02:04:05Z'],
    ['2025-01-02T03:04:05+01', '2025-01-02T02:04:05Z'],
    ['2025-01-02T03:04:05+0530', '2025-01-01T21:34:05Z'],
    ['2025-01-02T03:04:05-00:00', '2025-01-02T03:04:05Z'],
    ['2025-01-02T03+01', '2025-01-02T02:00:00Z'],
    ['2025-06-01T12:00:00.000120Z', '2025-06-01T12:00:00.000120Z'],
    ['2024-02-29T00:00:00Z', '2024-02-29T00:00:00Z'],
    ['0001-01-01T00:00:00Z', '0001-01-01T00:00:00Z'],
    ['9999-12-31T23:59:59.999999Z', '9999-12-31T23:59:59.999999Z'],
  ];
  for (const [text, want] of cases) assert.equal(read(text), want, JSON.stringify(text));
});

test('timestamps without an offset, or unreadable ones, are refused', () => {
  const missing = 'timestamps must include a timezone';
  for (const text of ['2025-01-02', '2025-01-02T03:04:05', '2025-01-02T03:04', '2025-01-02 03'])
    assert.equal(read(text), missing, text);
  const unreadable = [
    '2025-01-02T03:04:05z', '0000-01-01T00:00:00Z', '0001-01-01T00:30:00+01:00', '9999-12-31T23:30:00-01:00',
    '2025-02-29T00:00:00Z', '2025-13-01T00:00:00Z', '2025-01-02T24:00:00Z', '2025-01-02T03:60Z',
    '2025-01-02T03:04:05.Z', '2025-01-02T03:04.5Z', '2025-01-02T3:04:05Z', '2025-01-02T03:04:05+24:00',
    '2025-01-02T03:04:05+01:60', '2025-01-02T03:04:05+1', '2025-01-02T03:04:05+01:0', '2025-01-02T03:04:05+01:00x',
    '2025-01-02T03:04:05Z ', '2025-01-02T', '2025-1-02T03:04:05Z', '20250102T030405Z', '', 'Z',
    '2025-01-02T03:04:05\u0665Z',
  ];
  for (const text of unreadable) assert.match(read(text), /^invalid timestamp /, JSON.stringify(text));
  assert.throws(() => parseTime(5n), /timestamp must be a string/);
});

test('blank texts are empty or white space of the records’ set', () => {
  for (const s of ['', ' ', '\t\n\v\f\r', '\u001c\u001d\u001e\u001f', '\u0085\u00a0\u1680', '\u2000\u200a\u2028\u2029',
    '\u202f\u205f\u3000'])
    assert.equal(isBlank(s), true, JSON.stringify(s));
  for (const s of ['\ufeff', '\u200b', '\u180e', '\u0000', 'a', ' a ', '\u2060'])
    assert.equal(isBlank(s), false, JSON.stringify(s));
});

test('a request is read member by member', () => {
  const base = () => parseJson(JSON.stringify({
    type: 'quorvanta:ActionRequest', version: '0.1', request_id: 'r', agent: 'a', target: 't', action: 'open',
    purpose: 'p', issued_at: '2025-01-02T03:04:05.000000+01:00', context: {},
  }));
  assert.equal(readRequest(base()).issued_at, '2025-01-02T02:04:05Z');
  const refusals = [
    [(r) => { r.agent = '\u3000'; }, /agent must be a non-empty string/],
    [(r) => { r.purpose = 5n; }, /purpose must be a non-empty string/],
    [(r) => { r.context = []; }, /context must be an object/],
    [(r) => { r.context = null; }, /context must be an object/],
    [(r) => { delete r.issued_at; }, /issued_at/],
    [(r) => { r.issued_at = '2025-01-02T03:04:05'; }, /timestamps must include a timezone/],
    [(r) => { r.type = 'quorvanta:ActionRequests'; }, /not an action request/],
    [(r) => { delete r.version; }, /unsupported action request version/],
    [(r) => { r.b = 1n; r.a = 2n; }, /unknown action request members: a, b/],
  ];
  for (const [change, reason] of refusals) {
    const r = base();
    change(r);
    assert.throws(() => readRequest(r), reason, String(change));
  }
  assert.throws(() => readRequest([]), /request must be a JSON object/);
});
