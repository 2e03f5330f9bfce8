// Keeps a form's submit button disabled while its call is in flight, so a
// double click or a second Enter sends one call.

export async function whileDisabled(button, work) {
  if (button && button.disabled) return undefined;
  if (button) button.disabled = true;
  try {
    return await work();
  } finally {
    if (button) button.disabled = false;
  }
}

export const NOT_WHOLE = 'Please enter a whole number.';

// A whole-number field as the back end takes it: `empty` when blank, NaN for
// anything else that is not a whole number in plain digits (a fraction is
// refused, never cut: 2.5 would otherwise become 2 without a word; "4,99"
// is not read as 499).
export function wholeNumber(text, empty = 0) {
  const t = String(text).trim();
  if (t === '') return empty;
  if (!/^[+-]?\d+$/.test(t)) return NaN;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : NaN;
}

export const NOT_DECIMAL = 'Please write amounts with a decimal point and no commas, as 4.99.';

// A price or amount as typed, with a decimal point: NaN for anything else.
// A comma is refused rather than guessed at: "4,99" is 4.99 to some and 499
// to others (the browser's own number field reads it as 499).
export function decimalNumber(text) {
  const t = String(text).trim();
  return /^[+-]?(\d+\.?\d*|\.\d+)$/.test(t) ? Number(t) : NaN;
}

// The years a date field may hold: the calendar shows no other, so an
// appointment or record dated 20260 could never be found again.
const FIRST_YEAR = 1900;
const LAST_YEAR = 2100;
export const DATE_MIN = `${FIRST_YEAR}-01-01`;
export const DATE_MAX = `${LAST_YEAR}-12-31`;
export const DATE_RANGE_TEXT = `Please enter a date between the years ${FIRST_YEAR} and ${LAST_YEAR}.`;

// A date field's value ("YYYY-MM-DD", the year may run to more digits)
// inside those years.
export function dateInRange(value) {
  const m = /^(\d+)-\d{2}-\d{2}$/.exec(String(value));
  if (m === null) return false;
  const year = Number(m[1]);
  return year >= FIRST_YEAR && year <= LAST_YEAR;
}
