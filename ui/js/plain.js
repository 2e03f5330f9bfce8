// Failure texts in the clinic's words. The back end's texts end, where a
// step failed, in the cause that the database, the argument reader or the
// desktop's keyring gave ("UNIQUE constraint failed: ...", "invalid type:
// floating point `2.5`, expected i64", "Keyring error: Cannot autolaunch
// D-Bus ..."). The page keeps the text before the cause and says the cause
// plainly; every other text passes unchanged.

const KEYRING = /(?:Keyring error|Failed to save key to OS keychain): /;
const KEYRING_TEXT = 'The system keyring could not be reached: ';

// A fraction sent where a whole number belongs (the page refuses it first;
// this covers any other road).
const FRACTION = /invalid args `[^`]*` for command `[^`]*`: invalid type: floating point `([^`]*)`, expected [iu]\d+/;

// The database's own messages, each with what a user can make of it.
const DATABASE_CAUSES = [
  [/(?:UNIQUE|PRIMARY KEY) constraint failed.*/s, 'a record with the same details already exists.'],
  [/FOREIGN KEY constraint failed.*/s, 'it refers to a record that no longer exists.'],
  [/(?:NOT NULL|CHECK) constraint failed.*/s, 'a required value is missing or not allowed.'],
  [/database (?:table )?is locked.*/s, 'the records are busy; please try again.'],
  [/database or disk is full.*/s, 'the disk is full.'],
  [/disk I\/O error.*/s, 'the disk could not be read or written.'],
  [/attempt to write a readonly database.*/s, 'the database file cannot be written.'],
  [/(?:database disk image is malformed|file is not a database).*/s, 'the database file is damaged or is not a database.'],
  [/unable to open database file.*/s, 'the database file could not be opened.'],
  [/no such (?:table|column):.*/s, 'the database is not in the form this version expects.'],
];

export function plainWords(text) {
  let out = String(text);
  out = out.replace(KEYRING, KEYRING_TEXT);
  out = out.replace(FRACTION, (_all, value) => `${value} is not a whole number.`);
  for (const [cause, words] of DATABASE_CAUSES) out = out.replace(cause, words);
  return out;
}
