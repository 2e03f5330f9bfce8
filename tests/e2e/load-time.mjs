// Measures page load to a visible sign-in overlay in headless Chromium against
// the headless shell. A measurement, not a test: run it by hand,
//   KESTROVA_BIN=... node load-time.mjs [rounds]

import { launchBrowser, startKestrova } from './helpers.mjs';

const rounds = Number(process.argv[2] || 20);
const app = await startKestrova();
const browser = await launchBrowser();
const times = [];
try {
  for (let i = 0; i < rounds; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(app.pageUrl, { waitUntil: 'commit' });
    // Milliseconds since navigation start, read on the first frame that shows the overlay.
    const shown = await page.waitForFunction(() => {
      const overlay = document.getElementById('login-overlay');
      return overlay && getComputedStyle(overlay).display !== 'none' ? performance.now() : null;
    }, null, { polling: 'raf' });
    times.push(await shown.jsonValue());
    await context.close();
  }
} finally {
  await browser.close();
  await app.stop();
}
times.sort((a, b) => a - b);
const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`page load to sign-in overlay over ${rounds} loads: median ${pick(0.5).toFixed(0)} ms, ` +
  `p90 ${pick(0.9).toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms`);
