#pragma once
// The user's credential store: generic credentials as the Windows Credential
// Manager keeps them (CredReadW, CredWriteW, CredDeleteW). An entry is
// identified by its target name alone; writing one with a target name that
// exists replaces it. Failures carry the Windows error code that
// `GetLastError` gives after the failed call, so the code above maps them
// the same way on every backend.
//
// Host backend: the Secret Service (libsecret), in its default collection,
// which is kept on disk and so survives restarts. Its failures map to:
//   no session bus, no Secret Service, no default collection or a locked
//   one (nothing here ever prompts to unlock)   -> ERROR_NO_SUCH_LOGON_SESSION
//   no entry with the target name               -> ERROR_NOT_FOUND
//   a credential outside the limits below       -> ERROR_INVALID_PARAMETER / ERROR_BAD_USERNAME
//   anything else                               -> kHostStoreFailure
// Every call is synchronous and bounded by the bus's own call time-out.

#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::credential_store {

// Windows error codes the store reports.
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr uint32_t ERROR_BAD_USERNAME = 2202;
// What the host backend reports for a failure with no Windows counterpart
// (ERROR_INTERNAL_ERROR).
inline constexpr uint32_t kHostStoreFailure = 1359;

// The Credential Manager's limits for a generic credential.
inline constexpr size_t CRED_MAX_CREDENTIAL_BLOB_SIZE = 5 * 512;  // octets
inline constexpr size_t CRED_MAX_USERNAME_LENGTH = 513;           // characters
inline constexpr size_t CRED_MAX_GENERIC_TARGET_NAME_LENGTH = 32767;
inline constexpr size_t CRED_MAX_STRING_LENGTH = 256;  // the comment

enum class Persist : uint32_t {
    session = 1,        // CRED_PERSIST_SESSION
    local_machine = 2,  // CRED_PERSIST_LOCAL_MACHINE
    enterprise = 3,     // CRED_PERSIST_ENTERPRISE
};

// One generic credential (CRED_TYPE_GENERIC). Texts are UTF-8 here; the
// blob is bytes, stored and given back exactly (zero bytes included).
struct GenericCredential {
    std::string target_name;
    std::string user_name;
    std::string target_alias;
    std::string comment;
    Persist persist = Persist::enterprise;
    std::string blob;

    bool operator==(const GenericCredential&) const = default;
};

struct Error {
    uint32_t code = 0;
    bool operator==(const Error&) const = default;
};

// The length of UTF-8 text in UTF-16 code units, as Windows counts
// characters; none when the text is not valid UTF-8 or holds a zero byte.
[[nodiscard]] inline std::expected<size_t, Error> utf16_length(std::string_view text) {
    size_t units = 0;
    while (!text.empty()) {
        const auto decoded = utf8::decode(text);
        if (!decoded || decoded->first == 0) return std::unexpected(Error{ERROR_INVALID_PARAMETER});
        units += decoded->first > 0xFFFF ? 2 : 1;
        text.remove_prefix(decoded->second);
    }
    return units;
}

// The limits CredWriteW checks before it stores anything.
[[nodiscard]] inline std::expected<void, Error> check_limits(const GenericCredential& credential) {
    auto within = [](std::string_view text, size_t limit, uint32_t code) -> std::expected<void, Error> {
        auto length = utf16_length(text);
        if (!length) return std::unexpected(length.error());
        if (*length > limit) return std::unexpected(Error{code});
        return {};
    };
    if (credential.target_name.empty()) return std::unexpected(Error{ERROR_INVALID_PARAMETER});
    if (auto ok = within(credential.target_name, CRED_MAX_GENERIC_TARGET_NAME_LENGTH, ERROR_INVALID_PARAMETER); !ok)
        return ok;
    if (auto ok = within(credential.user_name, CRED_MAX_USERNAME_LENGTH, ERROR_BAD_USERNAME); !ok) return ok;
    if (auto ok = within(credential.target_alias, CRED_MAX_STRING_LENGTH, ERROR_INVALID_PARAMETER); !ok) return ok;
    if (auto ok = within(credential.comment, CRED_MAX_STRING_LENGTH, ERROR_INVALID_PARAMETER); !ok) return ok;
    const auto persist = static_cast<uint32_t>(credential.persist);
    if (persist < 1 || persist > 3) return std::unexpected(Error{ERROR_INVALID_PARAMETER});
    if (credential.blob.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return std::unexpected(Error{ERROR_INVALID_PARAMETER});
    return {};
}

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    [[nodiscard]] virtual std::expected<GenericCredential, Error> read(std::string_view target_name) = 0;
    // Replaces an entry with the same target name.
    [[nodiscard]] virtual std::expected<void, Error> write(const GenericCredential& credential) = 0;
    // ERROR_NOT_FOUND when there was no such entry.
    [[nodiscard]] virtual std::expected<void, Error> remove(std::string_view target_name) = 0;
};

// The current user's store, kept for the life of the process.
[[nodiscard]] CredentialStore& user_store();

}  // namespace platform::credential_store
