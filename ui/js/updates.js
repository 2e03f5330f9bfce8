// Application updates: the update check, the update lock on a hub version
// mismatch and the "Restart to Update" button. Filled in with the update work;
// mountApp already calls these entries.

export function startUpdateCheck() {}

export function installUpdateListeners() {}
