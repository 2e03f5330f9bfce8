// Which toast colour the window alert picks for a message.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { toastTypeFor } from '../../ui/js/toast.js';

test('key words pick the toast type, error words first', () => {
  const cases = [
    ['Failed to insert owner: UNIQUE constraint failed', 'error'],
    ['Invalid or expired session', 'error'],
    ['Permission denied: User role \'staff\' is not authorized for this action', 'error'],
    ['Unexpected ERROR while saving', 'error'],
    ['Saved, but the backup failed', 'error'],
    ['Settings saved', 'success'],
    ['Owner created successfully!', 'success'],
    ['Prescription issued', 'success'],
    ['Database restored. Restarting...', 'success'],
    ['Stock ADJUSTED', 'success'],
    ['Role updated', 'success'],
    ['Please confirm the import', 'warning'],
    ['Warning: the hub is a different version', 'warning'],
    ['Please add at least one item.', 'info'],
    ['', 'info'],
  ];
  for (const [message, type] of cases) assert.equal(toastTypeFor(message), type, message);
});
