// The user guide panel and its help button. Filled in with the user guide
// work; mountApp already calls this entry.

export function wireUserGuide() {}
