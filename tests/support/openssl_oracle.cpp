/*
 * Runs AES-ECB messages through OpenSSL in either direction. Both public functions hand their
 * arguments to one helper, which picks the cipher from the key length, processes the message in a
 * single update and final step, and trims the output to the bytes OpenSSL wrote. Encryption
 * reports failure as an empty vector, which real output can't be because padding adds at least one
 * byte.
 */
#include "openssl_oracle.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace {

const EVP_CIPHER* EcbCipher(int keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs one whole message through OpenSSL (padding on); false on any failure.
bool Run(bool encrypt, const uint8_t* key, int keyLen, const uint8_t* in, size_t len,
         std::vector<uint8_t>* out) {
    const EVP_CIPHER* cipher = EcbCipher(keyLen);
    // OpenSSL takes the length as an int, and the margin of 32 keeps n1 + n2 within int too.
    if (cipher == nullptr || len > static_cast<size_t>(INT_MAX - 32)) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    // Padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes in give 32 out, 17 also
    // give 32.
    out->assign(len + 16, 0);
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out->data(), &n1, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out->data() + n1, &n2) != 1)
        return false;
    out->resize(static_cast<size_t>(n1 + n2));
    return true;
}

}  // namespace

std::vector<uint8_t> OracleEcbEncrypt(const uint8_t* key, int keyLen, const uint8_t* in,
                                      size_t len) {
    std::vector<uint8_t> out;
    if (!Run(true, key, keyLen, in, len, &out)) out.clear();
    return out;
}

bool OracleEcbDecrypt(const uint8_t* key, int keyLen, const uint8_t* in, size_t len,
                      std::vector<uint8_t>* out) {
    // The contents of *out count only after true; a failure in the update or final step leaves the
    // work buffer there.
    return Run(false, key, keyLen, in, len, out);
}
