#!/usr/bin/env python3
"""Decrypts a protected container with an independent implementation
(python3-cryptography) and checks every rule of its layout.

usage: check_container.py KEY_HEX CONTAINER [PLAINTEXT]
Prints the header fields; exits non-zero on any mismatch."""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"zelvane/cryptofile/vault-keyid\x00"


def main():
    key = bytes.fromhex(sys.argv[1])
    data = open(sys.argv[2], "rb").read()
    env = data[:128]
    assert env[:8] == b"ZLVMBAK1", "magic"
    (version, header_size, flags, chunk_size, wrapped_len, private_len, reserved) = struct.unpack_from("<HHIIIII", env, 8)
    assert (version, header_size, flags, wrapped_len, reserved) == (1, 128, 0, 48, 0)
    file_id, wrap_nonce, private_nonce = env[32:48], env[48:60], env[60:72]
    (chunk_count,) = struct.unpack_from("<Q", env, 72)
    prefix = env[80:84]
    assert private_nonce[:4] != prefix, "private nonce shares the chunk prefix"
    assert env[96:104] == b"ZLVKID01", "key id marker"
    assert env[104:120] == hashlib.sha256(LABEL + key).digest()[:16], "key id"
    dek = AESGCM(key).decrypt(wrap_nonce, data[128:176], env)
    header = AESGCM(dek).decrypt(private_nonce, data[176:176 + private_len], env)
    assert header[:8] == b"ZLVMETA1" and struct.unpack_from("<HH", header, 8) == (1, 0)
    (size,) = struct.unpack_from("<Q", header, 12)
    digest = header[20:52]
    at, strings = 92, []
    for _ in range(6):
        (n,) = struct.unpack_from("<I", header, at)
        strings.append(header[at + 4:at + 4 + n].decode("utf-8"))
        at += 4 + n
    assert at == len(header), "trailing header bytes"
    assert chunk_count == (0 if size == 0 else (size - 1) // chunk_size + 1)
    pos, plain = 176 + private_len, bytearray()
    gcm = AESGCM(dek)
    for i in range(chunk_count):
        d = chunk_size if i + 1 < chunk_count else size - (chunk_count - 1) * chunk_size
        (stored,) = struct.unpack_from("<I", data, pos)
        assert stored == d, "chunk length"
        nonce = prefix + struct.pack("<Q", i)
        aad = struct.pack("<H", version) + file_id + struct.pack("<QQIQ", i, chunk_count, d, size)
        plain += gcm.decrypt(nonce, data[pos + 4:pos + 20 + d], aad)
        pos += d + 20
    assert pos == len(data), "file size"
    assert hashlib.sha256(plain).digest() == digest, "plaintext digest"
    if len(sys.argv) > 3:
        assert open(sys.argv[3], "rb").read() == bytes(plain), "plaintext differs"
    print("ok", size, "bytes,", chunk_count, "chunks,", strings)


if __name__ == "__main__":
    main()
