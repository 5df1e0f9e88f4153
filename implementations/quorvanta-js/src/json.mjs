// A JSON reader that keeps integers and floating-point numbers apart, and
// the canonical writer.
//
// Integers (no fraction, no exponent) are read as BigInt, never rounded;
// only those in the safe range -(2^53 - 1) .. 2^53 - 1 count as integers
// of the value model, and canonical JSON refuses the others. Numbers with
// a fraction or an exponent are read as JavaScript numbers (IEEE doubles)
// and must be finite.
// Objects are plain objects with a null prototype (so "__proto__" is an
// ordinary member); a repeated member name keeps its last value.

export class VerifyError extends Error {}

const SAFE = 9007199254740991n;

// No unpaired surrogate (String.prototype.isWellFormed, which Node 18
// lacks).
export function wellFormed(s) {
  return !/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s);
}

export function isInteger(v) {
  return typeof v === 'bigint' && v <= SAFE && v >= -SAFE;
}
export function isNumber(v) {
  return isInteger(v) || typeof v === 'number';
}
export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}
export function isText(v) {
  return typeof v === 'string';
}

export function parseJson(text) {
  let i = 0;
  const n = text.length;
  const fail = (what) => {
    throw new VerifyError(`invalid JSON: ${what} at offset ${i}`);
  };
  const ws = () => {
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) i++;
      else break;
    }
  };
  // At most 512 arrays and objects nested in one another.
  const value = (depth) => {
    ws();
    if (i >= n) fail('unexpected end');
    const c = text[i];
    if ((c === '{' || c === '[') && depth >= 512) fail('nesting too deep');
    if (c === '{') return object(depth);
    if (c === '[') return array(depth);
    if (c === '"') return string();
    if (c === 't') return literal('true', true);
    if (c === 'f') return literal('false', false);
    if (c === 'n') return literal('null', null);
    return number();
  };
  const literal = (word, v) => {
    if (text.startsWith(word, i)) {
      i += word.length;
      return v;
    }
    fail('unexpected character');
  };
  // A number token read whole, however long: an integer (no fraction, no
  // exponent) becomes a BigInt of any size (canonical JSON refuses one
  // outside the safe range, so one in an ignored member does no harm);
  // every other number a double, which must be finite (an underflow reads
  // as zero).
  const digits = () => {
    const start = i;
    while (i < n && text.charCodeAt(i) >= 0x30 && text.charCodeAt(i) <= 0x39) i++;
    return i - start;
  };
  const number = () => {
    const start = i;
    if (text[i] === '-') i++;
    if (text[i] === '0') i++;
    else if (text[i] >= '1' && text[i] <= '9') digits();
    else fail('unexpected character');
    let integer = true;
    if (text[i] === '.') {
      integer = false;
      i++;
      if (digits() === 0) fail('malformed number');
    }
    if (text[i] === 'e' || text[i] === 'E') {
      integer = false;
      i++;
      if (text[i] === '+' || text[i] === '-') i++;
      if (digits() === 0) fail('malformed number');
    }
    const token = text.slice(start, i);
    if (integer) return BigInt(token);
    const d = Number(token);
    if (!Number.isFinite(d)) throw new VerifyError('invalid JSON: number out of range');
    return d;
  };
  const string = () => {
    i++; // opening quote
    let out = '';
    let run = i;
    for (;;) {
      if (i >= n) fail('unterminated string');
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        out += text.slice(run, i);
        i++;
        break;
      }
      if (c < 0x20) fail('control character in string');
      if (c === 0x5c) {
        out += text.slice(run, i);
        const e = text[i + 1];
        i += 2;
        const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
        if (e in simple) out += simple[e];
        else if (e === 'u') {
          const h = text.slice(i, i + 4);
          if (!/^[0-9a-fA-F]{4}$/.test(h)) fail('bad unicode escape');
          out += String.fromCharCode(parseInt(h, 16));
          i += 4;
        } else fail('bad escape');
        run = i;
        continue;
      }
      i++;
    }
    if (!wellFormed(out)) throw new VerifyError('invalid JSON: unpaired surrogate in string');
    return out;
  };
  const array = (depth) => {
    i++;
    const out = [];
    ws();
    if (text[i] === ']') {
      i++;
      return out;
    }
    for (;;) {
      out.push(value(depth + 1));
      ws();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === ']') {
        i++;
        return out;
      }
      fail('expected , or ]');
    }
  };
  const object = (depth) => {
    i++;
    const out = Object.create(null);
    ws();
    if (text[i] === '}') {
      i++;
      return out;
    }
    for (;;) {
      ws();
      if (text[i] !== '"') fail('expected a member name');
      const key = string();
      ws();
      if (text[i] !== ':') fail('expected :');
      i++;
      const v = value(depth + 1);
      delete out[key]; // the last occurrence wins
      out[key] = v;
      ws();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === '}') {
        i++;
        return out;
      }
      fail('expected , or }');
    }
  };
  if (text.charCodeAt(0) === 0xfeff) fail('byte-order mark');
  const v = value(0);
  ws();
  if (i !== n) fail('trailing characters');
  return v;
}

// The canonical text of a string (RFC 8785 escapes, plus U+2028 and U+2029).
function canonicalString(s) {
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (c === 0x22) out += '\\"';
    else if (c === 0x5c) out += '\\\\';
    else if (c === 0x08) out += '\\b';
    else if (c === 0x0c) out += '\\f';
    else if (c === 0x0a) out += '\\n';
    else if (c === 0x0d) out += '\\r';
    else if (c === 0x09) out += '\\t';
    else if (c < 0x20 || c === 0x2028 || c === 0x2029) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}

// Canonical JSON text: members sorted by UTF-16 code units (JavaScript's
// own string order), no white space, ECMAScript number form.
export function canonicalText(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if (typeof v === 'bigint') {
    if (v > SAFE || v < -SAFE) throw new VerifyError(`integer ${v} is outside the safe range`);
    return v.toString();
  }
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new VerifyError('non-finite numbers are not allowed in canonical JSON');
    return Object.is(v, -0) ? '0' : String(v);
  }
  if (typeof v === 'string') {
    if (!wellFormed(v)) throw new VerifyError('unpaired surrogate in canonical JSON');
    return canonicalString(v);
  }
  if (Array.isArray(v)) return '[' + v.map(canonicalText).join(',') + ']';
  if (isObject(v)) {
    const keys = Object.keys(v).sort();
    return '{' + keys.map((k) => canonicalString(k) + ':' + canonicalText(v[k])).join(',') + '}';
  }
  throw new VerifyError(`cannot canonicalize ${typeof v}`);
}

export function canonicalBytes(v) {
  return Buffer.from(canonicalText(v), 'utf8');
}

// Value equality of the JSON model: numbers by value (an integer equals a
// double of the same value), booleans only booleans, objects regardless of
// member order.
export function jsonEqual(a, b) {
  if (isNumber(a) || isNumber(b)) {
    if (!isNumber(a) || !isNumber(b)) return false;
    if (typeof a === 'bigint' && typeof b === 'bigint') return a === b;
    const [x, y] = typeof a === 'bigint' ? [a, b] : [b, a];
    if (typeof x === 'bigint') return Number.isInteger(y) && BigInt(y) === x;
    return a === b;
  }
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return a === b;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((e, k) => jsonEqual(e, b[k]));
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && jsonEqual(a[k], b[k]));
}
