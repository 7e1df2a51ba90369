// libFuzzer target for the payload cipher. An input is a flag byte, a byte that sets the
// streaming step sizes, 32 key bytes and the data. The data is decrypted by every layer (CAES,
// the wrappers with the current key, the allocating wrapper, the streaming context in uneven
// steps, with and without padding), each on the table path and on the automatic path (the AES
// instructions where the processor has them), and all must agree with each other and with
// OpenSSL on acceptance and plaintext. Then the data is encrypted by the same layers, which must
// agree on the ciphertext, and decrypted back; CAES also runs in place, where it may. The context
// also runs with 24- and 32-byte keys.
// Every output buffer has exactly the size its function documents, so a byte written past it is
// caught by the address sanitizer.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "orvix_cipher.h"
#include "wire/AES.h"

namespace {

using fuzz::Check;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = AES_BLOCK_SIZE;
constexpr size_t kKeyBytes = 32;
constexpr size_t kPrefix = 2 + kKeyBytes;
constexpr size_t kWrapperKey = 16;

// The outcome of one encryption or decryption: accepted or not, and the output when accepted.
struct Outcome {
    bool ok = false;
    Bytes out;
    bool operator==(const Outcome& o) const { return ok == o.ok && (!ok || out == o.out); }
};

const char* Chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Step sizes of the streaming calls: 1 to 40 bytes, varied from the seed.
class Steps {
public:
    explicit Steps(uint8_t seed) : state_(seed) {}
    size_t Next() {
        state_ = state_ * 167u + 13u;
        return 1 + state_ % 40;
    }

private:
    uint32_t state_;
};

// OpenSSL, the independent oracle. An empty ciphertext is an empty plaintext for this library,
// which OpenSSL refuses, so that case is the caller's.
Outcome OpenSsl(bool encrypt, const Bytes& key, const Bytes& in, bool pad) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Outcome result;
    result.out.resize(in.size() + kBlock);
    int n = 0;
    int last = 0;
    result.ok =
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, result.out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, result.out.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    result.out.resize(result.ok ? static_cast<size_t>(n + last) : 0);
    return result;
}

// The streaming context: schedule, init, updates of varying sizes (each into a buffer of
// exactly inLen + 15 bytes), final into 16 bytes.
Outcome Context(bool encrypt, const Bytes& key, const Bytes& in, uint32_t padding, uint8_t seed) {
    AES_ALG_INFO info;
    Outcome result;
    const auto schedule = encrypt ? AES_EncKeySchedule : AES_DecKeySchedule;
    Check(AES_SetAlgInfo(AES_MODE_ECB, padding, nullptr, &info) == AES_OK, "set mode");
    Check(schedule(key.data(), static_cast<uint32_t>(key.size()), &info) == AES_OK, "schedule");
    Check((encrypt ? AES_EncInit : AES_DecInit)(&info) == AES_OK, "init");
    Steps steps(seed);
    for (size_t at = 0; at < in.size();) {
        const size_t n = std::min(steps.Next(), in.size() - at);
        Bytes out(n + kBlock - 1);
        uint32_t written = 0;
        const auto update = encrypt ? AES_EncUpdate : AES_DecUpdate;
        Check(
            update(&info, in.data() + at, static_cast<uint32_t>(n), out.data(), &written) == AES_OK,
            "update refused");
        Check(written <= n + kBlock - 1 && written % kBlock == 0, "update output length");
        result.out.insert(result.out.end(), out.begin(), out.begin() + written);
        at += n;
    }
    Bytes last(kBlock);
    uint32_t lastLen = 0;
    const uint32_t rc = (encrypt ? AES_EncFinal : AES_DecFinal)(&info, last.data(), &lastLen);
    result.ok = rc == AES_OK;
    if (!result.ok) {
        const bool known = encrypt ? rc == AES_ERR_PARTIAL_BLOCK
                                   : rc == AES_ERR_PADDING || rc == AES_ERR_CIPHER_LENGTH;
        Check(known, "final step: unexpected result code");
        result.out.clear();
        return result;
    }
    Check(lastLen <= kBlock, "final output length");
    result.out.insert(result.out.end(), last.begin(), last.begin() + lastLen);
    return result;
}

// CAES with the key given per call; the output buffer has the documented size.
Outcome Caes(bool encrypt, const Bytes& key, const Bytes& in) {
    const size_t room =
        encrypt ? kBlock * (in.size() / kBlock + 1) : std::max<size_t>(in.size(), 1);
    Outcome result;
    result.out.resize(room);
    int n = -1;
    using Cipher = int (*)(const char*, const char*, int, char*, int*);
    const Cipher run = encrypt ? Cipher{CAES::Encode} : Cipher{CAES::Decode};
    result.ok = run(Chars(key.data()), Chars(in.data()), static_cast<int>(in.size()),
                    reinterpret_cast<char*>(result.out.data()), &n) == 0;
    if (result.ok) Check(n >= 0 && static_cast<size_t>(n) <= room, "CAES output length");
    result.out.resize(result.ok ? static_cast<size_t>(n) : 0);
    return result;
}

// The wrappers with the current key, which the caller has set.
Outcome Wrapper(bool encrypt, const Bytes& in) {
    const size_t room =
        encrypt ? kBlock * (in.size() / kBlock + 1) : std::max<size_t>(in.size(), 1);
    Outcome result;
    result.out.resize(room);
    int32_t n = -1;
    const auto run = encrypt ? ZOLT_AESEncode : ZOLT_AESDecode;
    result.ok = run(Chars(in.data()), static_cast<int32_t>(in.size()),
                    reinterpret_cast<char*>(result.out.data()), &n) == 0;
    if (result.ok) Check(n >= 0 && static_cast<size_t>(n) <= room, "wrapper output length");
    result.out.resize(result.ok ? static_cast<size_t>(n) : 0);
    return result;
}

Outcome Allocating(bool encrypt, const Bytes& in) {
    Outcome result;
    char* buffer = nullptr;
    int32_t n = -1;
    const auto run = encrypt ? AESEncode : AESDecode;
    result.ok = run(Chars(in.data()), static_cast<int32_t>(in.size()), &buffer, &n) == 0;
    if (result.ok) {
        Check(buffer != nullptr && n >= 0, "allocating wrapper result");
        result.out.assign(buffer, buffer + n);
        std::free(buffer);
    }
    return result;
}

// Every layer with a 16-byte key, on the path chosen by the caller.
std::vector<Outcome> AllLayers(bool encrypt, const Bytes& key, const Bytes& in, uint8_t seed) {
    return {Caes(encrypt, key, in), Wrapper(encrypt, in), Allocating(encrypt, in),
            Context(encrypt, key, in, AES_PAD_PKCS7, seed)};
}

// Runs the layers on both paths; all must agree with the first result, which is returned.
Outcome AgreeOnBothPaths(bool encrypt, const Bytes& key, const Bytes& in, uint8_t seed) {
    std::vector<Outcome> results;
    for (bool table : {true, false}) {
        orvix_aes::ForceTablePath(table);
        for (Outcome& o : AllLayers(encrypt, key, in, seed)) results.push_back(std::move(o));
    }
    orvix_aes::ForceTablePath(false);
    for (const Outcome& o : results) Check(o == results.front(), "cipher layers disagree");
    return results.front();
}

Outcome Oracle(bool encrypt, const Bytes& key, const Bytes& in) {
    if (!encrypt && in.empty()) return Outcome{true, {}};
    return OpenSsl(encrypt, key, in, true);
}

// CAES in place (in == out). Data of 16 bytes or more is refused (the header says so for
// encryption; decryption works in place up to one block, which the update step never writes).
Outcome CaesInPlace(bool encrypt, const Bytes& key, const Bytes& in) {
    Outcome result;
    result.out = in;
    result.out.resize(std::max(in.size(), kBlock));
    char* p = reinterpret_cast<char*>(result.out.data());
    int n = -1;
    using Cipher = int (*)(const char*, const char*, int, char*, int*);
    const Cipher run = encrypt ? Cipher{CAES::Encode} : Cipher{CAES::Decode};
    result.ok = run(Chars(key.data()), p, static_cast<int>(in.size()), p, &n) == 0;
    result.out.resize(result.ok ? static_cast<size_t>(n) : 0);
    return result;
}

void CheckInPlace(bool encrypt, const Bytes& key16, const Bytes& in, const Outcome& expected) {
    const Outcome inPlace = CaesInPlace(encrypt, key16, in);
    const size_t limit = encrypt ? kBlock - 1 : kBlock;
    if (in.size() > limit) {
        Check(!inPlace.ok, "in-place call accepted");
    } else {
        Check(inPlace == expected, "in-place result differs");
    }
}

void CheckDecode(const Bytes& key16, const Bytes& data, uint8_t seed) {
    const Outcome plain = AgreeOnBothPaths(false, key16, data, seed);
    Check(plain == Oracle(false, key16, data), "decode differs from OpenSSL");
    // Without padding the context returns every block; the padded plaintext is its prefix.
    CheckInPlace(false, key16, data, plain);
    const Outcome raw = Context(false, key16, data, AES_PAD_NONE, seed);
    Check(raw.ok == (data.size() % kBlock == 0), "unpadded decode acceptance");
    if (plain.ok) {
        Check(raw.out.size() == data.size() &&
                  std::equal(plain.out.begin(), plain.out.end(), raw.out.begin()),
              "unpadded decode is no extension of the padded one");
    }
}

void CheckEncode(const Bytes& key16, const Bytes& data, uint8_t seed) {
    const Outcome cipher = AgreeOnBothPaths(true, key16, data, seed);
    Check(cipher.ok && cipher.out.size() == kBlock * (data.size() / kBlock + 1), "encode length");
    Check(cipher == Oracle(true, key16, data), "encode differs from OpenSSL");
    Check(Caes(false, key16, cipher.out) == Outcome{true, data}, "round trip lost the data");
    CheckInPlace(true, key16, data, cipher);
    const Outcome raw = Context(true, key16, data, AES_PAD_NONE, seed);
    Check(raw.ok == (data.size() % kBlock == 0), "unpadded encode acceptance");
    if (raw.ok) {
        Check(std::equal(raw.out.begin(), raw.out.end(), cipher.out.begin()) &&
                  raw.out.size() + kBlock == cipher.out.size(),
              "unpadded encode is no prefix of the padded one");
    }
}

// The context with a 24- or 32-byte key, on both paths, against OpenSSL, both directions.
void CheckLongKey(const Bytes& key, const Bytes& data, uint8_t seed) {
    for (bool table : {true, false}) {
        orvix_aes::ForceTablePath(table);
        const Outcome cipher = Context(true, key, data, AES_PAD_PKCS7, seed);
        Check(cipher == OpenSsl(true, key, data, true), "long-key encode differs from OpenSSL");
        Check(Context(false, key, cipher.out, AES_PAD_PKCS7, seed) == Outcome{true, data},
              "long-key round trip lost the data");
        Check(Context(false, key, data, AES_PAD_PKCS7, seed) == Oracle(false, key, data),
              "long-key decode differs from OpenSSL");
    }
    orvix_aes::ForceTablePath(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix || size > kPrefix + fuzz::kMaxPayload) return 0;
    const uint8_t flags = data[0];
    const uint8_t seed = data[1];
    const Bytes key(data + 2, data + 2 + kKeyBytes);
    const Bytes key16(key.begin(), key.begin() + kWrapperKey);
    const Bytes payload(data + kPrefix, data + size);
    Check(ZOLT_AESSetKey(Chars(key16.data()), static_cast<int32_t>(kWrapperKey)) == 0, "set key");
    CheckDecode(key16, payload, seed);
    CheckEncode(key16, payload, seed);
    if (flags & 1)
        CheckLongKey(Bytes(key.begin(), key.begin() + ((flags & 2) ? 32 : 24)), payload, seed);
    return 0;
}
