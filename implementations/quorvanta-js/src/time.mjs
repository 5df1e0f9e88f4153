// Timestamps: read with a required offset, as microseconds since the epoch
// (BigInt, so comparisons are exact).
import { VerifyError, isText } from './json.mjs';

const FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?(Z|[+-]\d{2}:\d{2})?$/;

function daysFromCivil(y, m, d) {
  // Howard Hinnant's days_from_civil.
  y -= m <= 2 ? 1 : 0;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

export function parseTime(text) {
  if (!isText(text)) throw new VerifyError('timestamp must be a string');
  const m = FORM.exec(text);
  if (!m) throw new VerifyError(`invalid timestamp ${JSON.stringify(text)}`);
  if (m[8] === undefined) throw new VerifyError('timestamps must include a timezone');
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const monthDays = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || s > 59)
    throw new VerifyError(`invalid timestamp ${JSON.stringify(text)}`);
  let offsetMinutes = 0;
  if (m[8] !== 'Z') {
    const oh = Number(m[8].slice(1, 3));
    const om = Number(m[8].slice(4, 6));
    if (oh > 23 || om > 59) throw new VerifyError(`invalid timestamp ${JSON.stringify(text)}`);
    offsetMinutes = (oh * 60 + om) * (m[8][0] === '-' ? -1 : 1);
  }
  const micros = BigInt((m[7] ?? '').padEnd(6, '0') || '0');
  const seconds = BigInt(daysFromCivil(y, mo, d)) * 86400n + BigInt(h * 3600 + mi * 60 + s) - BigInt(offsetMinutes * 60);
  return seconds * 1000000n + micros;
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
