// The network access token the hub's Regenerate button makes: "KR-XXXX-XXXX",
// each X drawn uniformly from A-Z and 0-9.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
// The largest multiple of 36 a byte can hold: bytes at or above it are
// thrown away, so that no character is likelier than another (256 is not a
// multiple of 36, and a plain modulo would favour A-D).
const BYTE_LIMIT = 256 - (256 % ALPHABET.length);

const systemRandom = (bytes) => crypto.getRandomValues(bytes);

// `fill` fills a Uint8Array with random bytes (the system's secure source
// unless a test hands in its own).
export function randomTokenChars(count, fill = systemRandom) {
  let out = '';
  while (out.length < count) {
    const bytes = new Uint8Array(count - out.length + 4);
    fill(bytes);
    for (const b of bytes) {
      if (b < BYTE_LIMIT && out.length < count) out += ALPHABET[b % ALPHABET.length];
    }
  }
  return out;
}

export function newNetworkToken(fill = systemRandom) {
  const chars = randomTokenChars(8, fill);
  return `KR-${chars.slice(0, 4)}-${chars.slice(4)}`;
}
