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
// anything else that is not a whole number (a fraction is refused, never
// cut: 2.5 would otherwise become 2 without a word).
export function wholeNumber(text, empty = 0) {
  const t = String(text).trim();
  if (t === '') return empty;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : NaN;
}
