// Glob match over code points: * any run, ? one character, [seq] / [!seq]
// with ranges, every other character itself; the whole text; no escapes.
// Iterative with one backtrack point, so never exponential.

function classAt(p, i) {
  // p[i] === '['; returns { end, negate, items } or null when unterminated.
  let j = i + 1;
  let negate = false;
  if (p[j] === '!') {
    negate = true;
    j++;
  }
  const start = j;
  if (p[j] === ']') j++; // a leading ] is a member
  while (j < p.length && p[j] !== ']') j++;
  if (j >= p.length) return null;
  const body = p.slice(start, j);
  const items = [];
  for (let k = 0; k < body.length; k++) {
    if (k + 2 < body.length && body[k + 1] === '-') {
      items.push([body[k].codePointAt(0), body[k + 2].codePointAt(0)]);
      k += 2;
    } else items.push([body[k].codePointAt(0), body[k].codePointAt(0)]);
  }
  return { end: j + 1, negate, items };
}

function matchOne(p, pi, ch) {
  // Returns the next pattern index when p[pi] matches ch, else -1.
  const c = p[pi];
  if (c === '?') return pi + 1;
  if (c === '[') {
    const cls = classAt(p, pi);
    if (cls === null) return ch === '[' ? pi + 1 : -1;
    const cp = ch.codePointAt(0);
    const inside = cls.items.some(([lo, hi]) => lo <= cp && cp <= hi);
    return inside !== cls.negate ? cls.end : -1;
  }
  return c === ch ? pi + 1 : -1;
}

export function globMatch(pattern, text) {
  const p = Array.from(pattern);
  const t = Array.from(text);
  let pi = 0;
  let ti = 0;
  let starP = -1;
  let starT = 0;
  while (ti < t.length) {
    if (pi < p.length && p[pi] === '*') {
      starP = ++pi;
      starT = ti;
      continue;
    }
    const next = pi < p.length ? matchOne(p, pi, t[ti]) : -1;
    if (next >= 0) {
      pi = next;
      ti++;
      continue;
    }
    if (starP < 0) return false;
    pi = starP;
    ti = ++starT;
  }
  while (pi < p.length && p[pi] === '*') pi++;
  return pi === p.length;
}
