// CAES: the payload cipher as the rest of the library uses it (AES-128, ECB, PKCS#7, no initial
// vector, the key given with every call), and the block layer below the exported functions of
// orvix_cipher.h.
//
// Encode and Decode schedule the given key into a context on their own stack, or copy the
// context of a key scheduled once (CAESKey), so any number of threads may encrypt and decrypt
// at once with different keys; neither reads nor changes the wrappers' current key UserKey, and
// neither waits for a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "orvix_cipher.h"

// A 16-byte payload key scheduled once for both directions, for a connection that encrypts
// and decrypts many payloads with the same key. Not thread safe while Set runs; afterwards
// any number of threads may use it at once.
class CAESKey {
public:
    CAESKey() = default;
    explicit CAESKey(const char* key16) { Set(key16); }
    // Schedules the 16 bytes at key16; a null key leaves no key (every use then fails).
    void Set(const char* key16);
    bool Valid() const { return m_valid; }

private:
    friend class CAES;
    AES_ALG_INFO m_encrypt{};
    AES_ALG_INFO m_decrypt{};
    bool m_valid = false;
};

class ORVIX_API CAES {
public:
    CAES() = default;
    ~CAES() = default;

    // Encrypts len plaintext bytes with the 16-byte key key16 into out, which must hold
    // 16 * (len / 16 + 1) bytes; stores that count in *outLen. Returns 0, or -1 for a null key
    // (the key error message goes to standard output), a negative or too large len, a null
    // buffer, or in == out with 16 bytes or more. *outLen is written on success only.
    // Thread safe, never blocks.
    static int Encode(const char* key16, const char* in, int len, char* out, int* outLen);

    // Decrypts len ciphertext bytes (a multiple of 16) with key16 into out, which must hold len
    // bytes (the plaintext followed by the decrypted padding); stores the plaintext length in
    // *outLen. An empty ciphertext gives an empty plaintext. Returns 0, or -1 for a bad length,
    // a last block without valid padding (wrong key, damaged data), a null key or buffer, or
    // in == out. *outLen is written on success only. Thread safe, never blocks.
    static int Decode(const char* key16, const char* in, int len, char* out, int* outLen);
    // The same with a key scheduled beforehand (no key schedule per call). -1 also when the
    // key holds no key.
    static int Encode(const CAESKey& key, const char* in, int len, char* out, int* outLen);
    static int Decode(const CAESKey& key, const char* in, int len, char* out, int* outLen);

    // With a 16-byte key: stores it in m_aesKey and makes it the wrappers' current key. Otherwise
    // refuses it as ZOLT_AESSetKey does (-1). Thread safe (takes m_csAES).
    static int SetKey(const char* key, int len);

    // Guards m_aesKey and the current key while SetKey replaces them.
    static std::mutex m_csAES;
    // The last key given to SetKey.
    static uint8_t m_aesKey[16];
};

namespace orvix_aes {

// True when the processor has the AES instructions (decided once, from CPUID). Thread safe.
bool HardwarePathAvailable();
// Makes every block operation use the table-driven path even where the AES instructions are
// available (on = true), or return to the automatic choice. For tests and benchmarks; takes
// effect for the calls that start after it.
void ForceTablePath(bool on);

// The block layer. A key schedule is keyWords (4, 6 or 8) and 4 * (keyWords + 7) round-key
// words in the byte order of the key; the decryption schedule is that of the equivalent inverse
// cipher. Callers check keyWords with ValidKeyWords first.
inline bool ValidKeyWords(uint32_t keyWords) {
    return keyWords == 4 || keyWords == 6 || keyWords == 8;
}
// Expands a key of keyLen bytes (16, 24 or 32) into *keyWords and roundKeys (room for
// AES_MAX_ROUND_KEYS words); false for any other length. Builds the tables on first use.
bool ExpandEncryptKey(const uint8_t* key, uint32_t keyLen, uint32_t* keyWords, uint32_t* roundKeys);
bool ExpandDecryptKey(const uint8_t* key, uint32_t keyLen, uint32_t* keyWords, uint32_t* roundKeys);
// Encrypts or decrypts `blocks` consecutive 16-byte blocks from in to out (ECB). in and out
// may be the same buffer; neither needs any alignment.
void EncryptBlocks(uint32_t keyWords, const uint32_t* roundKeys, const uint8_t* in, uint8_t* out,
                   size_t blocks);
void DecryptBlocks(uint32_t keyWords, const uint32_t* roundKeys, const uint8_t* in, uint8_t* out,
                   size_t blocks);

}  // namespace orvix_aes
