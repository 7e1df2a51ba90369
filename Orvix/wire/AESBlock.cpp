// The AES block function (FIPS-197) in two forms with identical results: a table-driven one
// (four 32-bit lookups per output column and round) and, on processors that have them, the AES
// instructions, chosen at run time. Both use the same key schedules; the key expansion itself
// always runs on the tables.
#include <atomic>
#include <cstring>
#include <mutex>

#include "wire/AES.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined for x86 builds only; elsewhere the stub of DetectAesInstructions answers false and only
// the table path is compiled in.
#define ORVIX_AES_HW 1
#endif

namespace {

// Process-wide tables, computed on first use and only read afterwards.
uint8_t pow_tab[256];     // powers of the generator 3 in GF(2^8), polynomial 0x11B
uint8_t log_tab[256];     // their logarithms; log_tab[1] = 0
uint8_t sbx_tab[256];     // S-box
uint8_t isb_tab[256];     // inverse S-box
uint32_t rco_tab[10];     // round constants
uint32_t ft_tab[4][256];  // forward round: bytes 2s, s, s, 3s, rotated by 0, 8, 16, 24 bits
uint32_t it_tab[4][256];  // inverse round: bytes 14t, 9t, 13t, 11t, rotated likewise
uint32_t fl_tab[4][256];  // forward last round: s alone in byte 0, 1, 2, 3
uint32_t il_tab[4][256];  // inverse last round: t alone in byte 0, 1, 2, 3
std::once_flag tab_gen;   // set once the tables above are complete

// Read afresh by each EncryptBlocks or DecryptBlocks call, so a change never switches paths in the
// middle of a run of blocks.
std::atomic<bool> g_forceTablePath{false};

inline uint32_t RotL8(uint32_t x) { return (x << 8) | (x >> 24); }
inline uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Multiplies in GF(2^8) by adding logarithms. Zero has no logarithm and is handled first; the sum
// can reach 508, and since the powers repeat after 255 steps it is reduced modulo 255. For 3 times
// 3, the logarithms 1 + 1 select pow_tab[2], which is 5.
inline uint8_t Mul(uint8_t a, uint8_t b) {
    return (a && b) ? pow_tab[(log_tab[a] + log_tab[b]) % 255] : 0;
}

// Fills the tables in order of dependence: the logarithms give the inverses for the S-box, and
// both S-boxes and Mul give the round tables. Moving a later loop forward would make it read
// zeros.
void GenerateTables() {
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        pow_tab[i] = x;
        log_tab[x] = static_cast<uint8_t>(i);
        // x ^ XTime(x) is 3x, so x runs through 1, 3, 5, 15, 17 and on through all 255 nonzero
        // bytes, which gives each of them exactly one logarithm.
        x = static_cast<uint8_t>(x ^ XTime(x));
    }
    // The S-box loop reads this entry for the inverse of 1: log_tab[1] is 0, so its index is 255.
    pow_tab[255] = pow_tab[0];

    // Ten doublings from 1; after 0x80 the reduction in XTime gives 0x1B and then 0x36. Ten
    // suffice because a 16-byte key, the most demanding case, reaches index 43 / 4 - 1 = 9.
    x = 1;
    for (uint32_t& rc : rco_tab) {
        rc = x;
        x = XTime(x);
    }

    // Zero has no inverse, so the loop below starts at 1 and this pair is set by hand to what the
    // affine step makes of 0.
    sbx_tab[0] = 0x63;
    isb_tab[0x63] = 0;
    for (int i = 1; i < 256; ++i) {
        // Inverse by logarithm: the powers at n and 255 - n multiply to 1.
        const uint8_t inv = pow_tab[255 - log_tab[i]];
        uint8_t s = inv;
        uint8_t r = inv;
        // XORs the inverse with its four left rotations; the constant 0x63 follows. For i = 1 the
        // inverse is 1, the rotations add 2, 4, 8 and 16 to make 0x1F, and 0x1F ^ 0x63 gives 0x7C.
        for (int k = 0; k < 4; ++k) {
            r = static_cast<uint8_t>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        sbx_tab[i] = s;
        isb_tab[s] = static_cast<uint8_t>(i);
    }

    for (int i = 0; i < 256; ++i) {
        const uint8_t s = sbx_tab[i];
        const uint8_t s2 = XTime(s);
        // One MixColumns column with row 0 in the low byte. For i = 0, s is 0x63, s2 is 0xC6 and
        // their XOR 0xA5, so f is 0xA56363C6.
        const uint32_t f = s2 | (uint32_t{s} << 8) | (uint32_t{s} << 16) |
                           (uint32_t{static_cast<uint8_t>(s2 ^ s)} << 24);
        const uint8_t t = isb_tab[i];
        // The InvMixColumns counterpart, which needs Mul because its factors are more than a
        // doubling away.
        const uint32_t v = Mul(0x0E, t) | (uint32_t{Mul(0x09, t)} << 8) |
                           (uint32_t{Mul(0x0D, t)} << 16) | (uint32_t{Mul(0x0B, t)} << 24);
        ft_tab[0][i] = f;
        it_tab[0][i] = v;
        for (int q = 1; q < 4; ++q) {
            // Table q serves the state byte in row q, whose contribution is that of row 0 moved
            // down q rows: 0xA56363C6 becomes 0x6363C6A5.
            ft_tab[q][i] = RotL8(ft_tab[q - 1][i]);
            it_tab[q][i] = RotL8(it_tab[q - 1][i]);
        }
        for (int q = 0; q < 4; ++q) {
            fl_tab[q][i] = uint32_t{s} << (8 * q);
            il_tab[q][i] = uint32_t{t} << (8 * q);
        }
    }
}

// Threads that arrive during the first call wait until GenerateTables has returned, so none sees a
// half-filled table; later calls find the flag set.
inline void EnsureTables() { std::call_once(tab_gen, GenerateTables); }

// Assembles the word from bytes, so neither alignment nor the host's byte order matters: bytes 01
// 02 03 04 give 0x04030201.
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A state word is one column and its byte n is row n, which is why the round code picks B0 to B3
// from different words.
inline uint8_t B0(uint32_t x) { return static_cast<uint8_t>(x); }
inline uint8_t B1(uint32_t x) { return static_cast<uint8_t>(x >> 8); }
inline uint8_t B2(uint32_t x) { return static_cast<uint8_t>(x >> 16); }
inline uint8_t B3(uint32_t x) { return static_cast<uint8_t>(x >> 24); }

// SubWord(RotWord(w)) of the key expansion, and SubWord(w).
inline uint32_t SubRotWord(uint32_t w) {
    // With row 0 in the low byte, the rotation means taking B1 first and B0 last; fl_tab puts each
    // substituted byte in its place. 0x3C4FCF09 gives 0x01EB848A.
    return fl_tab[0][B1(w)] ^ fl_tab[1][B2(w)] ^ fl_tab[2][B3(w)] ^ fl_tab[3][B0(w)];
}
inline uint32_t SubWord(uint32_t w) {
    return fl_tab[0][B0(w)] ^ fl_tab[1][B1(w)] ^ fl_tab[2][B2(w)] ^ fl_tab[3][B3(w)];
}
// InvMixColumns of one word: it_tab holds InvMixColumns of the inverse S-box, so the S-box in
// front cancels it.
inline uint32_t InvMixWord(uint32_t w) {
    // Needs finished tables but does not build them; ExpandDecryptKey gets here only after
    // ExpandEncryptKey has done so.
    return it_tab[0][sbx_tab[B0(w)]] ^ it_tab[1][sbx_tab[B1(w)]] ^ it_tab[2][sbx_tab[B2(w)]] ^
           it_tab[3][sbx_tab[B3(w)]];
}

// 4, 6 or 8 key words give 10, 12 or 14 rounds. Other values are not caught here and would lead
// the callers past the end of the schedule.
inline int Rounds(uint32_t keyWords) { return static_cast<int>(keyWords) + 6; }

// ---- table path ----

void TableEncrypt(int nr, const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
    // Needed even though key expansion builds the tables too, because a schedule may be passed in
    // without any expansion having run in this process.
    EnsureTables();
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const uint32_t* k = rk;
        // The whole block is read into s0 to s3 before anything is stored, which is what allows in
        // and out to be the same buffer.
        uint32_t s0 = LoadLE32(in) ^ k[0];
        uint32_t s1 = LoadLE32(in + 4) ^ k[1];
        uint32_t s2 = LoadLE32(in + 8) ^ k[2];
        uint32_t s3 = LoadLE32(in + 12) ^ k[3];
        for (int r = 1; r < nr; ++r) {
            k += 4;
            // One lookup does SubBytes and MixColumns for one byte. ShiftRows lies in the choice
            // of words: row n of the new column c comes from the old column c + n, modulo 4.
            const uint32_t t0 = ft_tab[0][B0(s0)] ^ ft_tab[1][B1(s1)] ^ ft_tab[2][B2(s2)] ^
                                ft_tab[3][B3(s3)] ^ k[0];
            const uint32_t t1 = ft_tab[0][B0(s1)] ^ ft_tab[1][B1(s2)] ^ ft_tab[2][B2(s3)] ^
                                ft_tab[3][B3(s0)] ^ k[1];
            const uint32_t t2 = ft_tab[0][B0(s2)] ^ ft_tab[1][B1(s3)] ^ ft_tab[2][B2(s0)] ^
                                ft_tab[3][B3(s1)] ^ k[2];
            const uint32_t t3 = ft_tab[0][B0(s3)] ^ ft_tab[1][B1(s0)] ^ ft_tab[2][B2(s1)] ^
                                ft_tab[3][B3(s2)] ^ k[3];
            // Copied only now because all four new columns read all four old ones.
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        // The loop stops one round short; with 10 rounds, k now moves to words 40 to 43. The last
        // round has no MixColumns, hence fl_tab.
        k += 4;
        StoreLE32(out, fl_tab[0][B0(s0)] ^ fl_tab[1][B1(s1)] ^ fl_tab[2][B2(s2)] ^
                           fl_tab[3][B3(s3)] ^ k[0]);
        StoreLE32(out + 4, fl_tab[0][B0(s1)] ^ fl_tab[1][B1(s2)] ^ fl_tab[2][B2(s3)] ^
                               fl_tab[3][B3(s0)] ^ k[1]);
        StoreLE32(out + 8, fl_tab[0][B0(s2)] ^ fl_tab[1][B1(s3)] ^ fl_tab[2][B2(s0)] ^
                               fl_tab[3][B3(s1)] ^ k[2]);
        StoreLE32(out + 12, fl_tab[0][B0(s3)] ^ fl_tab[1][B1(s0)] ^ fl_tab[2][B2(s1)] ^
                                fl_tab[3][B3(s2)] ^ k[3]);
    }
}

// Needs the schedule of ExpandDecryptKey. Given an encryption schedule it would produce wrong
// bytes without any error.
void TableDecrypt(int nr, const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
    EnsureTables();
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const uint32_t* k = rk;
        uint32_t s0 = LoadLE32(in) ^ k[0];
        uint32_t s1 = LoadLE32(in + 4) ^ k[1];
        uint32_t s2 = LoadLE32(in + 8) ^ k[2];
        uint32_t s3 = LoadLE32(in + 12) ^ k[3];
        for (int r = 1; r < nr; ++r) {
            k += 4;
            // InvShiftRows moves the rows the other way than in TableEncrypt: row n of the new
            // column c comes from the old column c - n, so t0 takes B1 from s3 and B3 from s1.
            const uint32_t t0 = it_tab[0][B0(s0)] ^ it_tab[1][B1(s3)] ^ it_tab[2][B2(s2)] ^
                                it_tab[3][B3(s1)] ^ k[0];
            const uint32_t t1 = it_tab[0][B0(s1)] ^ it_tab[1][B1(s0)] ^ it_tab[2][B2(s3)] ^
                                it_tab[3][B3(s2)] ^ k[1];
            const uint32_t t2 = it_tab[0][B0(s2)] ^ it_tab[1][B1(s1)] ^ it_tab[2][B2(s0)] ^
                                it_tab[3][B3(s3)] ^ k[2];
            const uint32_t t3 = it_tab[0][B0(s3)] ^ it_tab[1][B1(s2)] ^ it_tab[2][B2(s1)] ^
                                it_tab[3][B3(s0)] ^ k[3];
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        k += 4;
        // The last round omits InvMixColumns, so il_tab supplies the plain inverse S-box bytes.
        StoreLE32(out, il_tab[0][B0(s0)] ^ il_tab[1][B1(s3)] ^ il_tab[2][B2(s2)] ^
                           il_tab[3][B3(s1)] ^ k[0]);
        StoreLE32(out + 4, il_tab[0][B0(s1)] ^ il_tab[1][B1(s0)] ^ il_tab[2][B2(s3)] ^
                               il_tab[3][B3(s2)] ^ k[1]);
        StoreLE32(out + 8, il_tab[0][B0(s2)] ^ il_tab[1][B1(s1)] ^ il_tab[2][B2(s0)] ^
                               il_tab[3][B3(s3)] ^ k[2]);
        StoreLE32(out + 12, il_tab[0][B0(s3)] ^ il_tab[1][B1(s2)] ^ il_tab[2][B2(s1)] ^
                                il_tab[3][B3(s0)] ^ k[3]);
    }
}

// ---- AES instruction path ----
// The round-key words are little-endian images of the round-key bytes, so on x86 each group of
// four words loads directly as the 128-bit round key that the instructions expect; the
// decryption schedule is already in the order and form AESDEC wants. ECB blocks are independent,
// so eight travel through the rounds together to hide the instruction latency.

#ifdef ORVIX_AES_HW

bool DetectAesInstructions() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A zero return means that CPUID does not offer leaf 1, which counts as having no AES
    // instructions.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_AES) != 0 && (edx & bit_SSE2) != 0;
}

// Lets single functions use the instructions while the rest is built for the baseline processor.
// Functions marked with it may run only after UseHardware has said yes; elsewhere they would hit
// an illegal instruction.
#define ORVIX_AES_TARGET __attribute__((target("aes,sse2")))

// An unaligned load, since neither the callers' buffers nor the round-key words promise 16-byte
// alignment.
ORVIX_AES_TARGET inline __m128i LoadBlock(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ORVIX_AES_TARGET inline void StoreBlock(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Repeats a statement macro for lanes 0 to 7. The macros passed to it refer to the local names in,
// out, k and kr, so renaming those breaks them.
#define ORVIX_EACH8(stmt) stmt(0) stmt(1) stmt(2) stmt(3) stmt(4) stmt(5) stmt(6) stmt(7)

ORVIX_AES_TARGET void HwEncrypt(int nr, const uint32_t* rk, const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    // Room for the 15 round keys of the longest case, 14 rounds; a larger nr would overrun the
    // array.
    __m128i k[15];
    for (int r = 0; r <= nr; ++r) k[r] = LoadBlock(reinterpret_cast<const uint8_t*>(rk + 4 * r));
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
// All eight blocks are loaded before the first is stored, so working in place stays correct here
// too.
#define ORVIX_LOAD(j) __m128i b##j = _mm_xor_si128(LoadBlock(in + 16 * (j)), k[0]);
#define ORVIX_ROUND(j) b##j = _mm_aesenc_si128(b##j, kr);
#define ORVIX_LAST(j) StoreBlock(out + 16 * (j), _mm_aesenclast_si128(b##j, k[nr]));
        ORVIX_EACH8(ORVIX_LOAD)
        for (int r = 1; r < nr; ++r) {
            // ORVIX_ROUND uses this variable by name.
            const __m128i kr = k[r];
            ORVIX_EACH8(ORVIX_ROUND)
        }
        ORVIX_EACH8(ORVIX_LAST)
#undef ORVIX_LOAD
#undef ORVIX_ROUND
#undef ORVIX_LAST
    }
    // Takes the up to seven blocks left over: of 20 blocks, 16 go through the loop above in two
    // passes and 4 come here.
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(LoadBlock(in), k[0]);
        for (int r = 1; r < nr; ++r) b = _mm_aesenc_si128(b, k[r]);
        StoreBlock(out, _mm_aesenclast_si128(b, k[nr]));
    }
}

// Mirrors HwEncrypt. AESDEC applies InvMixColumns before it adds the round key, so it takes the
// same transformed schedule as TableDecrypt.
ORVIX_AES_TARGET void HwDecrypt(int nr, const uint32_t* rk, const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    __m128i k[15];
    for (int r = 0; r <= nr; ++r) k[r] = LoadBlock(reinterpret_cast<const uint8_t*>(rk + 4 * r));
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
#define ORVIX_LOAD(j) __m128i b##j = _mm_xor_si128(LoadBlock(in + 16 * (j)), k[0]);
#define ORVIX_ROUND(j) b##j = _mm_aesdec_si128(b##j, kr);
#define ORVIX_LAST(j) StoreBlock(out + 16 * (j), _mm_aesdeclast_si128(b##j, k[nr]));
        ORVIX_EACH8(ORVIX_LOAD)
        for (int r = 1; r < nr; ++r) {
            const __m128i kr = k[r];
            ORVIX_EACH8(ORVIX_ROUND)
        }
        ORVIX_EACH8(ORVIX_LAST)
#undef ORVIX_LOAD
#undef ORVIX_ROUND
#undef ORVIX_LAST
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(LoadBlock(in), k[0]);
        for (int r = 1; r < nr; ++r) b = _mm_aesdec_si128(b, k[r]);
        StoreBlock(out, _mm_aesdeclast_si128(b, k[nr]));
    }
}

#undef ORVIX_EACH8
#undef ORVIX_AES_TARGET

#else

bool DetectAesInstructions() { return false; }

#endif

inline bool UseHardware() {
    return orvix_aes::HardwarePathAvailable() && !g_forceTablePath.load(std::memory_order_relaxed);
}

}  // namespace

namespace orvix_aes {

bool HardwarePathAvailable() {
    // The language guarantees that a local static is initialised once even when several threads
    // arrive together, so CPUID is queried a single time.
    static const bool available = DetectAesInstructions();
    return available;
}

// Relaxed order is enough: no other data is published through the flag, and both paths give the
// same bytes whichever value a concurrent call sees.
void ForceTablePath(bool on) { g_forceTablePath.store(on, std::memory_order_relaxed); }

bool ExpandEncryptKey(const uint8_t* key, uint32_t keyLen, uint32_t* keyWords,
                      uint32_t* roundKeys) {
    // Refused before anything is written, so both outputs keep their old contents.
    if (key == nullptr || (keyLen != 16 && keyLen != 24 && keyLen != 32)) return false;
    EnsureTables();
    const uint32_t nk = keyLen / 4;
    // One round key of four words more than there are rounds: 44, 52 or 60 words.
    const uint32_t total = 4 * (nk + 7);
    for (uint32_t i = 0; i < nk; ++i) roundKeys[i] = LoadLE32(key + 4 * i);
    // Must run upwards, since each word builds on the one before it and the one nk places back.
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = roundKeys[i - 1];
        if (i % nk == 0) {
            // Starts each group of nk words. With a 16-byte key, i = 4 uses rco_tab[0] and i = 40
            // uses rco_tab[9].
            t = SubRotWord(t) ^ rco_tab[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            // Reached for 32-byte keys only, at i = 12, 20, 28 and so on.
            t = SubWord(t);
        }
        roundKeys[i] = roundKeys[i - nk] ^ t;
    }
    *keyWords = nk;
    return true;
}

bool ExpandDecryptKey(const uint8_t* key, uint32_t keyLen, uint32_t* keyWords,
                      uint32_t* roundKeys) {
    // The forward schedule is needed whole before the first output word, because decryption starts
    // with its last round key.
    uint32_t ek[AES_MAX_ROUND_KEYS];
    uint32_t nk = 0;
    if (!ExpandEncryptKey(key, keyLen, &nk, ek)) return false;
    const int nr = Rounds(nk);
    // The encryption round keys in reverse order, InvMixColumns on all but the first and last.
    for (int j = 0; j < 4; ++j) {
        // For 10 rounds, words 40 to 43 become the first round key and words 0 to 3 the last.
        roundKeys[j] = ek[4 * nr + j];
        roundKeys[4 * nr + j] = ek[j];
    }
    // Round r takes encryption round key nr - r. The decryption rounds apply InvMixColumns before
    // adding the key, so the key must have gone through it as well.
    for (int r = 1; r < nr; ++r)
        for (int j = 0; j < 4; ++j) roundKeys[4 * r + j] = InvMixWord(ek[4 * (nr - r) + j]);
    *keyWords = nk;
    return true;
}

void EncryptBlocks(uint32_t keyWords, const uint32_t* roundKeys, const uint8_t* in, uint8_t* out,
                   size_t blocks) {
#ifdef ORVIX_AES_HW
    // keyWords is not checked here; it must already have passed ValidKeyWords.
    if (UseHardware()) return HwEncrypt(Rounds(keyWords), roundKeys, in, out, blocks);
#endif
    TableEncrypt(Rounds(keyWords), roundKeys, in, out, blocks);
}

void DecryptBlocks(uint32_t keyWords, const uint32_t* roundKeys, const uint8_t* in, uint8_t* out,
                   size_t blocks) {
#ifdef ORVIX_AES_HW
    if (UseHardware()) return HwDecrypt(Rounds(keyWords), roundKeys, in, out, blocks);
#endif
    TableDecrypt(Rounds(keyWords), roundKeys, in, out, blocks);
}

}  // namespace orvix_aes

// Word 0 of the schedule is the number of key words and the round keys begin at word 1. The block
// is encrypted in place and stays unchanged when the count is refused.
extern "C" ORVIX_API uint32_t AES_Encrypt(const uint32_t* key_schedule, uint8_t* block) {
    if (!orvix_aes::ValidKeyWords(key_schedule[0])) return AES_ERR_KEY_LENGTH;
    orvix_aes::EncryptBlocks(key_schedule[0], key_schedule + 1, block, block, 1);
    return AES_OK;
}

// Expects a decryption schedule; the check of word 0 cannot tell it from an encryption schedule,
// as both carry the same count.
extern "C" ORVIX_API uint32_t AES_Decrypt(const uint32_t* key_schedule, uint8_t* block) {
    if (!orvix_aes::ValidKeyWords(key_schedule[0])) return AES_ERR_KEY_LENGTH;
    orvix_aes::DecryptBlocks(key_schedule[0], key_schedule + 1, block, block, 1);
    return AES_OK;
}
