#!/usr/bin/env python3
"""Known-answer vectors for the link envelope, made with python3-cryptography.

AES-256-GCM, key = SHA-256 of the token's UTF-8 bytes, no associated data,
the 16-byte tag after the ciphertext, lower-case hex. Writes a JSON list of
{token, nonce, plaintext, envelope} to stdout (plaintext null for bytes that
are not UTF-8, given as plaintext_hex); envelope_vectors.json beside this
script is its output.
"""
import hashlib
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CASES = [
    ("KR-1A2B-3C4D", "000102030405060708090a0b", '{"ping":true}'),
    ("KR-1A2B-3C4D ", "ffeeddccbbaa998877665544", "Bärli 🐾 — vaccinated"),
    ("any saved text", "a1b2c3d4e5f60718293a4b5c", ""),
    ("KR-1A2B-3C4D", "0c0b0a090807060504030201", b"\xff\xfe not text \xed\xa0\x80"),
]


def seal(token, nonce_hex, plaintext):
    key = hashlib.sha256(token.encode("utf-8")).digest()
    data = plaintext if isinstance(plaintext, bytes) else plaintext.encode("utf-8")
    sealed = AESGCM(key).encrypt(bytes.fromhex(nonce_hex), data, None)
    return json.dumps({"nonce": nonce_hex, "ciphertext": sealed.hex()}, separators=(",", ":"))


def main():
    vectors = []
    for t, n, p in CASES:
        v = {"token": t, "nonce": n, "plaintext": None if isinstance(p, bytes) else p}
        if isinstance(p, bytes):
            v["plaintext_hex"] = p.hex()
        v["envelope"] = seal(t, n, p)
        vectors.append(v)
    json.dump(vectors, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
