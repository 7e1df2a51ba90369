/*
 * liborvix payload cipher: AES (FIPS-197) with 16-, 24- and 32-byte keys, ECB mode, PKCS#7 or
 * no padding. The library encrypts every frame payload with AES-128-ECB and PKCS#7; the
 * functions below give hosts the same cipher in three layers:
 *
 *   - one-shot wrappers with the process-wide current key UserKey (ZOLT_AES..., AES...);
 *   - a streaming context (AES_SetAlgInfo, key schedule, init, update..., final);
 *   - the block functions AES_Encrypt and AES_Decrypt.
 *
 * Threading: the block functions and the context functions are thread safe as long as each
 * context is used by one thread at a time. The wrappers share UserKey and take no lock: a host
 * that calls them from several threads serialises them itself. This header is C99.
 */
#ifndef ORVIX_CIPHER_H
#define ORVIX_CIPHER_H

#include <stdint.h>

#include "orvix_export.h"

ORVIX_EXTERN_C_BEGIN

#define AES_BLOCK_SIZE 16
#define AES_MAX_ROUND_KEYS 60 /* 4 x (14 + 1) words for a 32-byte key */

/* Modes of the context. Only ECB is provided; the other numbers are reserved. */
#define AES_MODE_ECB 1
#define AES_MODE_CBC 2
#define AES_MODE_OFB 3
#define AES_MODE_CFB 4

/* Padding types of the context. */
#define AES_PAD_NONE 1
#define AES_PAD_PKCS7 2

/* Result codes of the context and block functions; 0 is success. */
#define AES_OK 0x0000u
#define AES_ERR_PARAM 0x1001u         /* mode or padding not provided, or input == output */
#define AES_ERR_KEY_LENGTH 0x1002u    /* key length not 16, 24 or 32 bytes */
#define AES_ERR_PADDING 0x1003u       /* decryption: the last block has no valid PKCS#7 padding */
#define AES_ERR_PARTIAL_BLOCK 0x1004u /* encryption without padding ends inside a block */
#define AES_ERR_CIPHER_LENGTH 0x1005u /* decryption: ciphertext length not a multiple of 16 */

/*
 * Cipher context. key_words and round_keys together form the key schedule that AES_Encrypt
 * and AES_Decrypt take (pass &info.key_words). Round keys are words in the byte order of the key:
 * the first key byte is the lowest byte of round_keys[0].
 */
typedef struct AES_ALG_INFO {
    uint32_t mode;                           /* AES_MODE_... */
    uint32_t padding;                        /* AES_PAD_... */
    uint8_t iv[AES_BLOCK_SIZE];              /* initial vector (all zero when none was given) */
    uint8_t chain[AES_BLOCK_SIZE];           /* chaining block (unused in ECB) */
    uint8_t pending[AES_BLOCK_SIZE];         /* input not yet processed */
    uint32_t pending_count;                  /* valid bytes in pending */
    uint32_t key_words;                      /* key length in words: 4, 6 or 8 */
    uint32_t round_keys[AES_MAX_ROUND_KEYS]; /* encryption or decryption schedule */
} AES_ALG_INFO;

/* The current key of the wrappers: 16 key bytes followed by 16 zero bytes. At load it holds the
 * library's default key; ZOLT_AESSetKey and AESSetKey replace it. */
ORVIX_API extern uint8_t UserKey[32];

/*
 * Makes the 16 bytes at key the current key. Returns 0, or -1 when key is null or len is not
 * 16: it then prints the key error message to standard output and leaves the current key as is.
 */
ORVIX_API int ZOLT_AESSetKey(const char* key, int32_t len);

/* The same as ZOLT_AESSetKey. */
ORVIX_API int AESSetKey(const char* key, int32_t len);

/*
 * Encrypts len bytes with the current key (ECB, PKCS#7) into out, which must hold
 * 16 * (len / 16 + 1) bytes; that count is stored in *outLen. Returns 0, or -1 (negative or
 * too large len, null pointer, in == out with 16 bytes or more); *outLen is written on success
 * only.
 */
ORVIX_API int ZOLT_AESEncode(const char* in, int32_t len, char* out, int32_t* outLen);

/*
 * Decrypts len bytes (a multiple of 16) with the current key into out, which must hold len
 * bytes: the plaintext followed by its decrypted padding. The plaintext length is stored in
 * *outLen; the caller terminates the text itself. An empty input gives an empty plaintext.
 * Returns 0, or -1 (bad length, wrong key or damaged last block, null pointer, in == out);
 * *outLen is written on success only.
 */
ORVIX_API int ZOLT_AESDecode(const char* in, int32_t len, char* out, int32_t* outLen);

/*
 * Like ZOLT_AESEncode, into a zero-filled buffer of 16 * (len / 16) + 20 bytes that it allocates
 * and stores in *result; release it with free(). On failure (-1) nothing is stored.
 */
ORVIX_API int AESEncode(const char* in, int32_t len, char** result, int32_t* resultLen);

/*
 * Like ZOLT_AESDecode, into a zero-filled buffer of len + 2 bytes that it allocates and stores
 * in *result; release it with free(). On failure (-1) nothing is stored.
 */
ORVIX_API int AESDecode(const char* in, int32_t len, char** result, int32_t* resultLen);

/*
 * Context use: AES_SetAlgInfo, the key schedule of the wanted direction, the init step, any
 * number of update steps, one final step.
 */

/* Stores mode and padding and copies 16 bytes of iv into info->iv (zeroes it when iv is null).
 * AES_ERR_PARAM for a mode other than ECB or an unknown padding type. */
ORVIX_API uint32_t AES_SetAlgInfo(uint32_t mode, uint32_t padding, const uint8_t* iv,
                                  AES_ALG_INFO* info);

/* Expands a 16-, 24- or 32-byte key for encryption; AES_ERR_KEY_LENGTH for other lengths. */
ORVIX_API uint32_t AES_EncKeySchedule(const uint8_t* key, uint32_t keyLen, AES_ALG_INFO* info);

/* Expands a key for decryption (the equivalent inverse cipher's schedule). */
ORVIX_API uint32_t AES_DecKeySchedule(const uint8_t* key, uint32_t keyLen, AES_ALG_INFO* info);

/* Starts a message: clears the pending input. AES_ERR_PARAM for a mode or padding not
 * provided. */
ORVIX_API uint32_t AES_EncInit(AES_ALG_INFO* info);
ORVIX_API uint32_t AES_DecInit(AES_ALG_INFO* info);

/*
 * Encrypts whole blocks of the pending input followed by inLen bytes of in into out and stores
 * their count in *outLen; less than a block stays pending. out must hold inLen + 15 bytes.
 * AES_ERR_PARAM when a block is due and in == out.
 */
ORVIX_API uint32_t AES_EncUpdate(AES_ALG_INFO* info, const uint8_t* in, uint32_t inLen,
                                 uint8_t* out, uint32_t* outLen);

/*
 * Finishes encryption. PKCS#7: pads the pending bytes to a block, writes it (*outLen = 16).
 * No padding: writes nothing (*outLen = 0) or fails with AES_ERR_PARTIAL_BLOCK when bytes are
 * pending.
 */
ORVIX_API uint32_t AES_EncFinal(AES_ALG_INFO* info, uint8_t* out, uint32_t* outLen);

/*
 * Decrypts the blocks that are complete into out and stores their count in *outLen, but always
 * holds back the last block (and any incomplete rest) for the final step. out must hold
 * inLen + 15 bytes. AES_ERR_PARAM when a block is due and in == out.
 */
ORVIX_API uint32_t AES_DecUpdate(AES_ALG_INFO* info, const uint8_t* in, uint32_t inLen,
                                 uint8_t* out, uint32_t* outLen);

/*
 * Finishes decryption: writes the held-back block (16 bytes) into out and stores the plaintext
 * part of it in *outLen (16 - n with PKCS#7 padding n, 16 without padding). No input at all:
 * writes nothing, *outLen = 0. AES_ERR_CIPHER_LENGTH when the input was not a multiple of 16
 * bytes, AES_ERR_PADDING when the padding check fails (then *outLen is not written).
 */
ORVIX_API uint32_t AES_DecFinal(AES_ALG_INFO* info, uint8_t* out, uint32_t* outLen);

/*
 * Transform one 16-byte block in place with a key schedule: key_schedule[0] is the key length
 * in words, followed by the round keys (&info.key_words of a context whose key was scheduled for
 * that direction). AES_ERR_KEY_LENGTH when the word count is not 4, 6 or 8.
 */
ORVIX_API uint32_t AES_Encrypt(const uint32_t* key_schedule, uint8_t* block);
ORVIX_API uint32_t AES_Decrypt(const uint32_t* key_schedule, uint8_t* block);

ORVIX_EXTERN_C_END

#endif /* ORVIX_CIPHER_H */
