#include "auth/token_store.hpp"

#include "common/json/decode.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

namespace corvane_core::auth {
namespace {

namespace cs = platform::credential_store;
namespace json = corvane_common::json;

// The Credential Manager keeps text as UTF-16 little-endian.
[[nodiscard]] std::string to_utf16le(std::string_view text) {
    std::string out;
    auto unit = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    while (!text.empty()) {
        auto decoded = corvane_common::text::decode_utf8(text);
        // The stored text is written by our JSON writer, always valid UTF-8.
        const char32_t c = decoded ? decoded->first : U'\uFFFD';
        text.remove_prefix(decoded ? decoded->second : 1);
        if (c > 0xFFFF) {
            const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(static_cast<uint32_t>(c));
        }
    }
    return out;
}

[[nodiscard]] std::optional<std::string> from_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    auto unit_at = [&bytes](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const uint32_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const uint32_t low = unit_at(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            corvane_common::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            corvane_common::text::append_utf8(out, u);
        }
    }
    return out;
}

// The description of a store failure, as the texts below embed it.
[[nodiscard]] std::string describe(cs::Error error) {
    if (error.code == cs::ERROR_NOT_FOUND) return "No matching entry found in secure storage";
    if (error.code == cs::ERROR_NO_SUCH_LOGON_SESSION)
        return "Couldn't access platform secure storage: " + windows_error_name(error.code);
    return "Platform secure storage failure: " + windows_error_name(error.code);
}

[[nodiscard]] CoreError storage(std::string_view what, std::string_view description) {
    return CoreError::Storage{fmt::format("{}: {}", what, description)};
}

constexpr std::string_view kLoadFailed = "Failed to load tokens";
constexpr std::string_view kSaveFailed = "Failed to save tokens";
constexpr std::string_view kDeleteFailed = "Failed to delete tokens";

}  // namespace

std::string windows_error_name(uint32_t code) {
    switch (code) {
        case cs::ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
        case cs::ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
        case cs::ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
        case cs::ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
        case cs::ERROR_NOT_FOUND: return "Windows ERROR_NOT_FOUND";
        default: return fmt::format("Windows error code {}", code);
    }
}

std::string stored_text(const AuthTokens& tokens) {
    json::Writer w;
    w.begin_object()
        .member("access_token", tokens.access_token)
        .member("refresh_token", tokens.refresh_token)
        .end_object();
    return w.take();
}

std::expected<AuthTokens, CoreError> load_tokens(CredentialStore& store) {
    auto entry = store.read(kTokenTargetName);
    if (!entry) return std::unexpected(storage(kLoadFailed, describe(entry.error())));
    auto text = from_utf16le(entry->blob);
    if (!text) return std::unexpected(storage(kLoadFailed, "Data is not UTF-8 encoded"));
    AuthTokens tokens;
    const json::Field fields[] = {
        json::required("access_token", tokens.access_token),
        json::required("refresh_token", tokens.refresh_token),
    };
    auto done =
        json::read_document(*text, [&](json::Reader& r) { return json::read_struct(r, "struct AuthTokens", fields); });
    if (!done) return std::unexpected(CoreError::Internal{done.error().text()});
    return tokens;
}

std::expected<void, CoreError> save_tokens(const AuthTokens& tokens, CredentialStore& store) {
    cs::GenericCredential entry;
    entry.target_name = std::string(kTokenTargetName);
    entry.user_name = std::string(kTokenUserName);
    entry.comment = std::string(kTokenComment);
    entry.persist = cs::Persist::enterprise;
    entry.blob = to_utf16le(stored_text(tokens));
    if (entry.blob.size() > kTokenBlobLimit) {
        return std::unexpected(
            storage(kSaveFailed, fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                             "password encoded as UTF-16", kTokenBlobLimit)));
    }
    if (auto written = store.write(entry); !written)
        return std::unexpected(storage(kSaveFailed, describe(written.error())));
    return {};
}

std::expected<void, CoreError> delete_tokens(CredentialStore& store) {
    auto removed = store.remove(kTokenTargetName);
    if (removed || removed.error().code == cs::ERROR_NOT_FOUND) return {};
    return std::unexpected(storage(kDeleteFailed, describe(removed.error())));
}

bool has_stored_tokens(CredentialStore& store) { return load_tokens(store).has_value(); }

}  // namespace corvane_core::auth
