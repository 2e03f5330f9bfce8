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
