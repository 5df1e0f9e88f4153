// Timestamps: read with a required offset, as microseconds since the epoch
// (BigInt, so comparisons are exact).
import { VerifyError, isText } from './json.mjs';

function daysFromCivil(y, m, d) {
  // Howard Hinnant's days_from_civil.
  y -= m <= 2 ? 1 : 0;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

const MICROS_PER_DAY = 86400000000n;
// The instants the text form can write: years 0001 to 9999 in UTC.
const EARLIEST = BigInt(daysFromCivil(1, 1, 1)) * MICROS_PER_DAY;
const LATEST = BigInt(daysFromCivil(10000, 1, 1)) * MICROS_PER_DAY - 1n;

// A cursor over the code points of a text.
class Cursor {
  constructor(text) {
    this.chars = Array.from(text);
    this.at = 0;
  }
  done() {
    return this.at >= this.chars.length;
  }
  peek() {
    return this.chars[this.at];
  }
  take(c) {
    if (this.peek() !== c) return false;
    this.at++;
    return true;
  }
  // Exactly n ASCII digits, as a number; null when they are not there.
  digits(n) {
    let v = 0;
    for (let k = 0; k < n; k++) {
      const c = this.chars[this.at + k];
      if (c === undefined || c < '0' || c > '9') return null;
      v = v * 10 + (c.charCodeAt(0) - 48);
    }
    this.at += n;
    return v;
  }
  // One or more digits; the first six give the microseconds, the rest are
  // dropped (never rounded).
  fraction() {
    let digits = '';
    while (!this.done() && this.peek() >= '0' && this.peek() <= '9') digits += this.chars[this.at++];
    if (digits === '') return null;
    return Number(digits.slice(0, 6).padEnd(6, '0'));
  }
}

// Reads YYYY-MM-DD, one separator character of any kind, the time as HH,
// HH:MM or HH:MM:SS with an optional fraction ("." or ","), and an offset
// +HH:MM, +HHMM or +HH (or with "-"); every "Z" stands for "+00:00". A text
// without an offset, a date alone included, is refused with "timestamps
// must include a timezone".
export function parseTime(text) {
  if (!isText(text)) throw new VerifyError('timestamp must be a string');
  const unreadable = () => new VerifyError(`invalid timestamp ${JSON.stringify(text)}`);
  const r = new Cursor(text.replaceAll('Z', '+00:00'));
  const year = r.digits(4);
  const month = r.take('-') ? r.digits(2) : null;
  const day = month !== null && r.take('-') ? r.digits(2) : null;
  if (year === null || month === null || day === null) throw unreadable();
  let hour = 0;
  let minute = 0;
  let second = 0;
  let micros = 0;
  let offset = null;
  if (!r.done()) {
    r.at++; // the separator
    hour = r.digits(2);
    if (hour === null) throw unreadable();
    if (r.take(':')) {
      minute = r.digits(2);
      if (minute === null) throw unreadable();
      if (r.take(':')) {
        second = r.digits(2);
        if (second === null) throw unreadable();
        if (r.take('.') || r.take(',')) {
          micros = r.fraction();
          if (micros === null) throw unreadable();
        }
      }
    }
    const sign = r.peek();
    if (sign === '+' || sign === '-') {
      r.at++;
      const oh = r.digits(2);
      if (oh === null) throw unreadable();
      let om = 0;
      if (r.take(':') || !r.done()) {
        om = r.digits(2);
        if (om === null) throw unreadable();
      }
      if (oh > 23 || om > 59) throw unreadable();
      offset = (oh * 60 + om) * (sign === '-' ? -1 : 1);
    }
    if (!r.done()) throw unreadable();
  }
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const monthDays = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || hour > 23 ||
      minute > 59 || second > 59)
    throw unreadable();
  if (offset === null) throw new VerifyError('timestamps must include a timezone');
  const seconds = BigInt(daysFromCivil(year, month, day)) * 86400n + BigInt(hour * 3600 + minute * 60 + second) -
    BigInt(offset * 60);
  const utc = seconds * 1000000n + BigInt(micros);
  if (utc < EARLIEST || utc > LATEST) throw unreadable();
  return utc;
}

export function nowMicros() {
  return BigInt(Date.now()) * 1000n;
}

// YYYY-MM-DDTHH:MM:SS[.ffffff]Z for microseconds since the epoch.
export function formatTime(micros) {
  let seconds = micros / 1000000n;
  let fraction = micros % 1000000n;
  if (fraction < 0n) {
    fraction += 1000000n;
    seconds -= 1n;
  }
  const date = new Date(Number(seconds) * 1000);
  const text = date.toISOString().slice(0, 19);
  return text + (fraction === 0n ? '' : '.' + fraction.toString().padStart(6, '0')) + 'Z';
}
