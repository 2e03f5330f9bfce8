#!/usr/bin/env python3
"""Known-answer vectors for the encrypted backup file, made with python3-cryptography.

The file: an 8-byte nonce prefix, then the plaintext cut into 1 MiB pieces,
each sealed with AES-256-GCM (no associated data, 16-byte tag appended)
under the nonce prefix + little-endian uint32(index + last * 2^31); a
plaintext whose size is a multiple of 1 MiB ends with an empty last piece.
Plaintext byte i is (i * 31 + 7) mod 256. Writes a JSON list to stdout:
key, prefix, size, the SHA-256 of the whole file, and the whole file in hex
when it is small; backup_vectors.json beside this script is its output.
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PIECE = 1 << 20
KEY = bytes(range(32)).hex()
CASES = [
    (KEY, "0001020304050607", 0),
    (KEY, "a0a1a2a3a4a5a6a7", 4096),
    ("ff" * 32, "0102030405060708", 100),
    (KEY, "1112131415161718", PIECE),
    (KEY, "2122232425262728", PIECE + 1),
    (KEY, "3132333435363738", 2 * PIECE + 5),
]
SMALL = 64 * 1024


def plaintext(size):
    return bytes((i * 31 + 7) & 0xFF for i in range(size))


def seal(key_hex, prefix_hex, data):
    aead = AESGCM(bytes.fromhex(key_hex))
    prefix = bytes.fromhex(prefix_hex)
    out = [prefix]
    pieces = [data[i:i + PIECE] for i in range(0, len(data) - len(data) % PIECE, PIECE)]
    pieces.append(data[len(pieces) * PIECE:])
    for index, piece in enumerate(pieces):
        last = index == len(pieces) - 1
        nonce = prefix + struct.pack("<I", index + (1 << 31 if last else 0))
        out.append(aead.encrypt(nonce, piece, None))
    return b"".join(out)


def main():
    vectors = []
    for key, prefix, size in CASES:
        sealed = seal(key, prefix, plaintext(size))
        v = {"key": key, "prefix": prefix, "size": size, "sealed_size": len(sealed),
             "sealed_sha256": hashlib.sha256(sealed).hexdigest()}
        if len(sealed) <= SMALL:
            v["sealed"] = sealed.hex()
        vectors.append(v)
    json.dump(vectors, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
