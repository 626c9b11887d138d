#pragma once
// Data protection for the current user (CryptProtectData and
// CryptUnprotectData on Windows). On the host a blob is AES-256-GCM under
// one random key per user, which lives as its own item in the Secret
// Service. Without a reachable Secret Service nothing can be protected and
// nothing unprotected.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::data_protection {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::byte, kKeySize>;

// Where the user's key is kept.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored key, none when no usable key is stored; an error when the
    // store cannot be asked (then no new key may replace a stored one).
    [[nodiscard]] virtual std::expected<std::optional<Key>, std::string> find() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> store(const Key& key) = 0;
};

// The current user's key in the Secret Service of the session bus.
[[nodiscard]] KeyStore& user_key_store();

// A blob that never begins with "{", so it cannot be taken for JSON text.
// The key is made on first use. Fails with a text when there is no key and
// none can be made and stored.
[[nodiscard]] std::expected<std::string, std::string> protect(std::string_view plain,
                                                              KeyStore& keys = user_key_store());

// The plain text of a blob that protect() made under the same key; none for
// anything else (another user's blob, damage, no key, no store).
[[nodiscard]] std::optional<std::string> unprotect(std::string_view blob, KeyStore& keys = user_key_store());

}  // namespace platform::data_protection
