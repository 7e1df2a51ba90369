// The cipher context (ECB with PKCS#7 or no padding), the one-shot wrappers with the current
// key UserKey, and CAES. The block function and the key expansion live in AESBlock.cpp.
#include "wire/AES.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BuildConfig.h"

// Encrypts and decrypts byte buffers with AES in ECB mode, either in steps or in one call. A
// context is given its mode and padding, then a key schedule, then init, any number of updates and
// a final step; between updates it holds the bytes that do not yet make a block. RunContext
// performs init, update and final for the wrappers and for CAES. The plain C wrappers share the
// key in UserKey, whereas CAES::Encode and CAES::Decode take theirs from the caller, as raw bytes
// or as a CAESKey scheduled beforehand.
static_assert(sizeof(ORVIX_DEFAULT_USER_KEY) == 17, "the default user key is 16 bytes");
static_assert(sizeof(AES_ALG_INFO) == 304, "AES_ALG_INFO layout is part of the C interface");

// C linkage and export come from the declaration in orvix_cipher.h.
uint8_t UserKey[32] = ORVIX_DEFAULT_USER_KEY;

// Held by CAES::SetKey while it changes UserKey and m_aesKey, so that two such calls cannot mix
// their keys.
std::mutex CAES::m_csAES;
// Copy of the key that CAES::SetKey last accepted: 16 raw bytes without a terminator.
uint8_t CAES::m_aesKey[16];

namespace {

constexpr uint32_t kBlock = AES_BLOCK_SIZE;
// Largest plaintext whose ciphertext length, 16 * (len / 16 + 1), still fits an int.
constexpr int kMaxPlainLen = INT_MAX - 16;

// "秘钥错误\n" in UTF-8.
constexpr char kKeyErrorText[] = "\347\247\230\351\222\245\351\224\231\350\257\257\n";

// Accepts a key for the wrappers: not null and 16 bytes long. Otherwise prints the key error.
bool AcceptKey(const char* key, int len) {
    // len is what the caller states; the bytes behind key are not counted, so 16 of them must be
    // readable.
    if (key != nullptr && len == 16) return true;
    std::fputs(kKeyErrorText, stdout);
    return false;
}

// Whether a context can run blocks: a mode this library provides and a scheduled key.
uint32_t CheckRunnable(const AES_ALG_INFO* info) {
    // The callers use the result directly as a condition and return it when it is not zero, which
    // relies on AES_OK being 0.
    if (info->mode != AES_MODE_ECB) return AES_ERR_PARAM;
    if (!orvix_aes::ValidKeyWords(info->key_words)) return AES_ERR_KEY_LENGTH;
    return AES_OK;
}

const uint8_t* Bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* Bytes(char* p) { return reinterpret_cast<uint8_t*>(p); }

// Runs a context whose key is scheduled over the whole of in (ECB, PKCS#7).
int RunContext(bool encrypt, AES_ALG_INFO& ctx, const char* in, int len, char* out, int* outLen) {
    // A null in is accepted only with length 0. The upper limit matters for encryption, which
    // grows the data: 2147483631 bytes become 2147483632, which still fits an int, while one byte
    // more would need 2147483648.
    if (len < 0 || (encrypt && len > kMaxPlainLen) || out == nullptr || outLen == nullptr ||
        (in == nullptr && len > 0))
        return -1;
    const auto init = encrypt ? AES_EncInit : AES_DecInit;
    const auto update = encrypt ? AES_EncUpdate : AES_DecUpdate;
    const auto finish = encrypt ? AES_EncFinal : AES_DecFinal;
    uint32_t updateLen = 0;
    uint32_t finalLen = 0;
    // The steps stop at the first failure, and outLen is set only after all three succeed. out may
    // already hold decrypted blocks when the final step rejects the padding, so its content counts
    // only when 0 is returned.
    if (init(&ctx) != AES_OK ||
        update(&ctx, Bytes(in), static_cast<uint32_t>(len), Bytes(out), &updateLen) != AES_OK ||
        finish(&ctx, Bytes(out) + updateLen, &finalLen) != AES_OK)
        return -1;
    *outLen = static_cast<int>(updateLen + finalLen);
    return 0;
}

// Schedules a 16-byte key into ctx for ECB with PKCS#7 and no initial vector.
bool ScheduleContext(bool encrypt, const uint8_t* key, AES_ALG_INFO& ctx) {
    // The two directions need different round keys, so a context prepared here serves one
    // direction. pending_count is not set yet; the init call in RunContext does that.
    const auto schedule = encrypt ? AES_EncKeySchedule : AES_DecKeySchedule;
    return AES_SetAlgInfo(AES_MODE_ECB, AES_PAD_PKCS7, nullptr, &ctx) == AES_OK &&
           schedule(key, 16, &ctx) == AES_OK;
}

// The one-shot wrappers: the context on this stack.
int OneShot(bool encrypt, const uint8_t* key, const char* in, int len, char* out, int* outLen) {
    // Starts uninitialized: ScheduleContext fills the settings and the round keys, init the
    // pending count. As each call has its own context, no pending bytes are shared between calls.
    AES_ALG_INFO ctx;
    if (!ScheduleContext(encrypt, key, ctx)) return -1;
    return RunContext(encrypt, ctx, in, len, out, outLen);
}

}  // namespace

// ---- context layer ----

extern "C" {

ORVIX_API uint32_t AES_SetAlgInfo(uint32_t mode, uint32_t padding, const uint8_t* iv,
                                  AES_ALG_INFO* info) {
    // Checked before anything is stored, so a refused call leaves the context as it was.
    if (mode != AES_MODE_ECB || (padding != AES_PAD_NONE && padding != AES_PAD_PKCS7))
        return AES_ERR_PARAM;
    info->mode = mode;
    info->padding = padding;
    // The vector is only stored. ECB handles each block independently, and none of the steps below
    // reads it.
    if (iv != nullptr) {
        std::memcpy(info->iv, iv, kBlock);
    } else {
        std::memset(info->iv, 0, kBlock);
    }
    return AES_OK;
}

ORVIX_API uint32_t AES_EncKeySchedule(const uint8_t* key, uint32_t keyLen, AES_ALG_INFO* info) {
    return orvix_aes::ExpandEncryptKey(key, keyLen, &info->key_words, info->round_keys)
               ? AES_OK
               : AES_ERR_KEY_LENGTH;
}

// Stores its result in the same fields as AES_EncKeySchedule. CheckRunnable sees only the mode and
// the number of key words, so the caller must match the schedule to the direction.
ORVIX_API uint32_t AES_DecKeySchedule(const uint8_t* key, uint32_t keyLen, AES_ALG_INFO* info) {
    return orvix_aes::ExpandDecryptKey(key, keyLen, &info->key_words, info->round_keys)
               ? AES_OK
               : AES_ERR_KEY_LENGTH;
}

ORVIX_API uint32_t AES_EncInit(AES_ALG_INFO* info) {
    if (info->mode != AES_MODE_ECB ||
        (info->padding != AES_PAD_NONE && info->padding != AES_PAD_PKCS7))
        return AES_ERR_PARAM;
    // Drops leftovers of an earlier message but keeps the round keys, so one scheduled context can
    // process several messages, each begun with init.
    info->pending_count = 0;
    return AES_OK;
}

ORVIX_API uint32_t AES_DecInit(AES_ALG_INFO* info) { return AES_EncInit(info); }

// Writes whole blocks and keeps the remainder. With 5 bytes pending and 30 new ones, 11 complete
// the first block, 16 make a second, 3 stay pending and outLen is 32.
ORVIX_API uint32_t AES_EncUpdate(AES_ALG_INFO* info, const uint8_t* in, uint32_t inLen,
                                 uint8_t* out, uint32_t* outLen) {
    if (const uint32_t rc = CheckRunnable(info)) return rc;
    const uint32_t have = info->pending_count;
    // At most 15 bytes are pending here, since a full block is encrypted at once, so the
    // difference is at least 1.
    if (inLen < kBlock - have) {
        // memcpy must not get a null pointer even for zero bytes, and in may be null when inLen is
        // 0.
        if (inLen > 0) std::memcpy(info->pending + have, in, inLen);
        info->pending_count = have + inLen;
        *outLen = 0;
        return AES_OK;
    }
    // With pending bytes the output runs ahead of the input: with 5 pending, the first block would
    // overwrite in[11] to in[15] before they are read.
    if (in == out) return AES_ERR_PARAM;
    uint32_t written = 0;
    if (have > 0) {
        const uint32_t take = kBlock - have;
        std::memcpy(info->pending + have, in, take);
        orvix_aes::EncryptBlocks(info->key_words, info->round_keys, info->pending, out, 1);
        in += take;
        inLen -= take;
        written = kBlock;
    }
    const uint32_t blocks = inLen / kBlock;
    orvix_aes::EncryptBlocks(info->key_words, info->round_keys, in, out + written, blocks);
    const uint32_t rest = inLen % kBlock;
    if (rest > 0) std::memcpy(info->pending, in + blocks * kBlock, rest);
    info->pending_count = rest;
    *outLen = written + blocks * kBlock;
    return AES_OK;
}

ORVIX_API uint32_t AES_EncFinal(AES_ALG_INFO* info, uint8_t* out, uint32_t* outLen) {
    if (const uint32_t rc = CheckRunnable(info)) return rc;
    const uint32_t n = info->pending_count;
    if (info->padding == AES_PAD_NONE) {
        // Without padding the message has to be a multiple of 16 bytes; nothing is written for an
        // incomplete block.
        if (n != 0) return AES_ERR_PARTIAL_BLOCK;
        *outLen = 0;
        return AES_OK;
    }
    if (info->padding != AES_PAD_PKCS7) return AES_ERR_PARAM;
    // Each added byte holds the number of added bytes: 5 pending bytes get 11 bytes of value 11.
    // With none pending, a whole block of 16s is added, so 16 bytes of plaintext become 32.
    std::memset(info->pending + n, static_cast<int>(kBlock - n), kBlock - n);
    orvix_aes::EncryptBlocks(info->key_words, info->round_keys, info->pending, out, 1);
    *outLen = kBlock;
    return AES_OK;
}

// Mirrors AES_EncUpdate but always holds back the end of the data, because only the final step may
// remove padding. Output therefore lags: 32 bytes given at once to a fresh context yield 16 here.
ORVIX_API uint32_t AES_DecUpdate(AES_ALG_INFO* info, const uint8_t* in, uint32_t inLen,
                                 uint8_t* out, uint32_t* outLen) {
    if (const uint32_t rc = CheckRunnable(info)) return rc;
    const uint32_t have = info->pending_count;
    // The last block, complete or not, stays pending for the final step.
    if (inLen <= kBlock - have) {
        if (inLen > 0) std::memcpy(info->pending + have, in, inLen);
        info->pending_count = have + inLen;
        *outLen = 0;
        return AES_OK;
    }
    if (in == out) return AES_ERR_PARAM;
    uint32_t written = 0;
    if (have > 0) {
        // A full block can be pending here, unlike in encryption. Then take is 0, nothing is
        // copied and the pending block is decrypted, as more input has shown it is not the last.
        const uint32_t take = kBlock - have;
        std::memcpy(info->pending + have, in, take);
        orvix_aes::DecryptBlocks(info->key_words, info->round_keys, info->pending, out, 1);
        in += take;
        inLen -= take;
        written = kBlock;
    }
    // inLen > 0 here; keep its last 1 to 16 bytes.
    const uint32_t keep = inLen % kBlock == 0 ? kBlock : inLen % kBlock;
    // With 32 bytes left, keep is 16 and one block is decrypted; with 40, keep is 8 and two blocks
    // are.
    const uint32_t blocks = (inLen - keep) / kBlock;
    orvix_aes::DecryptBlocks(info->key_words, info->round_keys, in, out + written, blocks);
    std::memcpy(info->pending, in + blocks * kBlock, keep);
    info->pending_count = keep;
    *outLen = written + blocks * kBlock;
    return AES_OK;
}

// out needs room for 16 bytes even if fewer count as plaintext, because the whole last block is
// decrypted into it before the padding is examined.
ORVIX_API uint32_t AES_DecFinal(AES_ALG_INFO* info, uint8_t* out, uint32_t* outLen) {
    if (const uint32_t rc = CheckRunnable(info)) return rc;
    if (info->padding != AES_PAD_NONE && info->padding != AES_PAD_PKCS7) return AES_ERR_PARAM;
    // No input at all is a success of length 0, with either padding, although encrypting an empty
    // message with PKCS#7 gives 16 bytes.
    if (info->pending_count == 0) {
        *outLen = 0;
        return AES_OK;
    }
    // The update step keeps the last 1 to 16 bytes, so anything but 16 means that the total was
    // not a multiple of the block size.
    if (info->pending_count != kBlock) return AES_ERR_CIPHER_LENGTH;
    orvix_aes::DecryptBlocks(info->key_words, info->round_keys, info->pending, out, 1);
    if (info->padding == AES_PAD_NONE) {
        *outLen = kBlock;
        return AES_OK;
    }
    const uint8_t n = out[kBlock - 1];
    if (n < 1 || n > kBlock) return AES_ERR_PADDING;
    // The last byte is n itself and needs no test. For n = 4 the loop checks positions 12 to 14
    // and 12 bytes remain; for n = 16 the block is all padding and the length is 0.
    for (uint32_t i = kBlock - n; i < kBlock - 1; ++i)
        if (out[i] != n) return AES_ERR_PADDING;
    *outLen = kBlock - n;
    return AES_OK;
}

// ---- wrappers with the current key ----

ORVIX_API int ZOLT_AESSetKey(const char* key, int32_t len) {
    // A refused key leaves the current one in place. Only the first 16 bytes of UserKey are
    // replaced, and only those are used by the wrappers.
    if (!AcceptKey(key, len)) return -1;
    std::memcpy(UserKey, key, 16);
    return 0;
}

ORVIX_API int AESSetKey(const char* key, int32_t len) { return ZOLT_AESSetKey(key, len); }

// out must hold 16 * (len / 16 + 1) bytes, for instance 32 for 20 bytes of input.
ORVIX_API int ZOLT_AESEncode(const char* in, int32_t len, char* out, int32_t* outLen) {
    return OneShot(true, UserKey, in, len, out, outLen);
}

// out must have room for len bytes, not just for the plaintext, since the padding is written there
// as well.
ORVIX_API int ZOLT_AESDecode(const char* in, int32_t len, char* out, int32_t* outLen) {
    return OneShot(false, UserKey, in, len, out, outLen);
}

// On success the caller owns the buffer in result and releases it with free; on failure result is
// not changed.
ORVIX_API int AESEncode(const char* in, int32_t len, char** result, int32_t* resultLen) {
    if (result == nullptr || resultLen == nullptr || len < 0 || len > kMaxPlainLen) return -1;
    // Four bytes more than the ciphertext needs: for 20 bytes of input 36 are allocated, 32 are
    // filled and the last 4 remain zero.
    char* buffer = static_cast<char*>(std::calloc(16 * static_cast<size_t>(len / 16) + 20, 1));
    if (buffer == nullptr) return -1;
    if (ZOLT_AESEncode(in, len, buffer, resultLen) != 0) {
        std::free(buffer);
        return -1;
    }
    *result = buffer;
    return 0;
}

// The buffer passes to the caller as in AESEncode. The plaintext ends at resultLen, not at a zero
// byte: 5 characters from one block are followed by 11 padding bytes, and only then by the two
// zeros.
ORVIX_API int AESDecode(const char* in, int32_t len, char** result, int32_t* resultLen) {
    if (result == nullptr || resultLen == nullptr || len < 0) return -1;
    char* buffer = static_cast<char*>(std::calloc(static_cast<size_t>(len) + 2, 1));
    if (buffer == nullptr) return -1;
    if (ZOLT_AESDecode(in, len, buffer, resultLen) != 0) {
        std::free(buffer);
        return -1;
    }
    *result = buffer;
    return 0;
}

}  // extern "C"

// ---- CAES ----

int CAES::Encode(const char* key16, const char* in, int len, char* out, int* outLen) {
    // The length is fixed, so only a null pointer is refused; key16 must point to 16 readable
    // bytes. UserKey plays no part.
    if (!AcceptKey(key16, 16)) return -1;
    return OneShot(true, Bytes(key16), in, len, out, outLen);
}

int CAES::Decode(const char* key16, const char* in, int len, char* out, int* outLen) {
    if (!AcceptKey(key16, 16)) return -1;
    return OneShot(false, Bytes(key16), in, len, out, outLen);
}

void CAESKey::Set(const char* key16) {
    // Both directions are scheduled once, so later calls skip the key expansion. The key is valid
    // only if both succeed; a null key makes it invalid without touching the contexts.
    m_valid = key16 != nullptr && ScheduleContext(true, Bytes(key16), m_encrypt) &&
              ScheduleContext(false, Bytes(key16), m_decrypt);
}

// A copy of the scheduled context: the key's own stays untouched, for other threads.
int CAES::Encode(const CAESKey& key, const char* in, int len, char* out, int* outLen) {
    // AcceptKey returns false for the null key, so the expression is 0 - 1 = -1, the same result
    // as for other failures.
    if (!key.Valid()) return AcceptKey(nullptr, 16) - 1;  // prints the key error
    AES_ALG_INFO ctx = key.m_encrypt;
    return RunContext(true, ctx, in, len, out, outLen);
}

int CAES::Decode(const CAESKey& key, const char* in, int len, char* out, int* outLen) {
    if (!key.Valid()) return AcceptKey(nullptr, 16) - 1;
    // The copy is needed because RunContext changes the pending bytes and their count, while key
    // is const and may be in use elsewhere.
    AES_ALG_INFO ctx = key.m_decrypt;
    return RunContext(false, ctx, in, len, out, outLen);
}

int CAES::SetKey(const char* key, int len) {
    std::lock_guard<std::mutex> lock(m_csAES);
    // Goes first because it checks the key: a null pointer or wrong length returns here, before
    // the copy below could read from it, and leaves both stored keys unchanged.
    if (ZOLT_AESSetKey(key, len) != 0) return -1;
    std::memcpy(m_aesKey, key, 16);
    return 0;
}
