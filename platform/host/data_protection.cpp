/*
 * Encrypts byte strings into self-contained blobs with AES-256-GCM and opens them again, both
 * under the one key a KeyStore holds. protect gets that key through key_for_writing, which makes
 * and stores a key when the store has none; unprotect only looks it up. Both move the key into a
 * KeyCopy and wipe the optional it came in. Each blob carries its own nonce and tag, so apart from
 * the key nothing has to be kept between calls.
 */
#include "platform/data_protection.hpp"

#include "platform/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <span>

namespace platform::data_protection {
namespace {

// Layout: magic, nonce, cipher text, tag. The magic is bound to the cipher
// text as associated data, so a blob of another layout never decrypts.
constexpr std::array<unsigned char, 5> kMagic = {'C', 'V', 'D', 'P', 0x01};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 5 + 12 + 16 = 33 bytes: the size of a blob made from empty text, and so the smallest unprotect
// accepts.
constexpr std::size_t kOverhead = kMagic.size() + kNonceSize + kTagSize;

// Frees the context on every return path; OpenSSL also clears the key material inside it then.
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// A copy of the key that is wiped when it goes.
struct KeyCopy {
    Key bytes;
    // OPENSSL_cleanse, not memset: a compiler may drop a plain write to memory that is about to
    // die.
    ~KeyCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Makes a key only when the lookup succeeds and finds none. A failed lookup is returned as an
// error, since storing a new key over one that merely could not be read would leave earlier blobs
// unreadable.
[[nodiscard]] std::expected<std::optional<Key>, std::string> key_for_writing(KeyStore& keys) {
    auto found = keys.find();
    if (!found) return std::unexpected(found.error());
    if (*found) return found;
    Key fresh{};
    if (auto drawn = platform::random::fill(fresh); !drawn) return std::unexpected(drawn.error());
    auto stored = keys.store(fresh);
    // Wiped before the result of the store is looked at, so both outcomes leave no key in this
    // buffer.
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!stored) return std::unexpected(stored.error());
    // Read back: should another process have stored its key at the same
    // moment, both use the one that stayed.
    auto again = keys.find();
    if (!again) return std::unexpected(again.error());
    if (!*again) return std::unexpected(std::string("the new data protection key was not kept"));
    return again;
}

}  // namespace

std::expected<std::string, std::string> protect(std::string_view plain, KeyStore& keys) {
    // OpenSSL takes lengths as int. Subtracting the 33 bytes of overhead keeps the whole blob
    // within INT_MAX too, the upper limit unprotect checks; the longest plain text is 2147483614
    // bytes.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - kOverhead)
        return std::unexpected(std::string("data too large to protect"));
    auto found = key_for_writing(keys);
    if (!found) return std::unexpected(found.error());
    KeyCopy key{**found};
    OPENSSL_cleanse((*found)->data(), (*found)->size());

    // Sized in full at once, because the pointers taken into it below must stay valid. For 10
    // bytes of text it is 43 long: magic at 0, nonce at 5, cipher text at 17, tag at 27.
    std::string out(kOverhead + plain.size(), '\0');
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    auto nonce = std::span(reinterpret_cast<std::byte*>(out.data()) + kMagic.size(), kNonceSize);
    // Drawn anew for each call: a nonce used twice under one key breaks both the secrecy and the
    // authentication of GCM.
    if (auto drawn = platform::random::fill(nonce); !drawn) return std::unexpected(drawn.error());
    unsigned char* body = u8(out) + kMagic.size() + kNonceSize;

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    // The order matters: cipher, nonce length, then key and nonce. The update with a null output
    // feeds the magic in as associated data, and the next one overwrites len with the size of the
    // cipher text. The tag exists only after the final step and goes right behind the cipher text.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(out) + kMagic.size()) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), kMagic.size()) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), body, &len, u8(plain), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 &&
                    static_cast<std::size_t>(len + tail) == plain.size() &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
    if (!ok) return std::unexpected(std::string("AES-256-GCM encryption failed"));
    return out;
}

// Gives nullopt for every failure, be it a malformed blob, a missing key or a wrong tag. No key is
// made here, as a new one could not open an existing blob.
std::optional<std::string> unprotect(std::string_view blob, KeyStore& keys) {
    // The lower bound also keeps the subtraction for body_size from wrapping around.
    if (blob.size() < kOverhead || blob.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (!std::equal(kMagic.begin(), kMagic.end(), u8(blob))) return std::nullopt;
    auto found = keys.find();
    if (!found || !*found) return std::nullopt;
    KeyCopy key{**found};
    OPENSSL_cleanse((*found)->data(), (*found)->size());

    const unsigned char* nonce = u8(blob) + kMagic.size();
    const unsigned char* body = nonce + kNonceSize;
    const std::size_t body_size = blob.size() - kOverhead;
    // A copy, because the control call takes a pointer to non-const data and the blob is
    // read-only.
    std::string tag(blob.substr(blob.size() - kTagSize));
    std::string out(body_size, '\0');

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), kMagic.size()) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), u8(out), &len, body, static_cast<int>(body_size)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, u8(tag)) == 1 &&
                    // The tag check: only now is the plain text trusted.
                    EVP_DecryptFinal_ex(ctx.get(), u8(out) + len, &tail) == 1;
    if (!ok) {
        // The update step has already written text to out before the tag was checked, so a failed
        // call wipes it.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace platform::data_protection
