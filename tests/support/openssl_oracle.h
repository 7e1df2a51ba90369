// Independent reference for the payload cipher: AES-ECB with PKCS#7 padding through OpenSSL's
// EVP interface, for 16-, 24- and 32-byte keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Encrypts len bytes; the result is 16 * (len / 16 + 1) bytes. Returns an empty vector when the
// key length is not 16, 24 or 32 or OpenSSL fails.
std::vector<uint8_t> OracleEcbEncrypt(const uint8_t* key, int keyLen, const uint8_t* in,
                                      size_t len);

// Decrypts len bytes into *out (the plaintext without padding). False when OpenSSL refuses the
// input: a length that is not a positive multiple of 16, or invalid padding.
bool OracleEcbDecrypt(const uint8_t* key, int keyLen, const uint8_t* in, size_t len,
                      std::vector<uint8_t>* out);
