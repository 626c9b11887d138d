#pragma once
// A credential store in memory for unit tests: the Credential Manager's
// rules (one entry per target name, the write limits, ERROR_NOT_FOUND) with
// failures that a test injects per operation. Test code only.

#include "platform/credential_store.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_credential_store {

class MemoryCredentialStore final : public platform::credential_store::CredentialStore {
public:
    using GenericCredential = platform::credential_store::GenericCredential;
    using Error = platform::credential_store::Error;

    std::expected<GenericCredential, Error> read(std::string_view target_name) override;
    std::expected<void, Error> write(const GenericCredential& credential) override;
    std::expected<void, Error> remove(std::string_view target_name) override;

    // Every later call of that operation fails with `code` (none: works again).
    void fail_reads(std::optional<uint32_t> code);
    void fail_writes(std::optional<uint32_t> code);
    void fail_removes(std::optional<uint32_t> code);

    // Puts an entry as another program might have written it, limits unchecked.
    void put(GenericCredential credential);
    std::vector<GenericCredential> entries() const;
    std::optional<GenericCredential> entry(std::string_view target_name) const;

    struct Calls {
        size_t reads = 0;
        size_t writes = 0;
        size_t removes = 0;
    };
    Calls calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, GenericCredential, std::less<>> entries_;
    std::optional<uint32_t> read_failure_;
    std::optional<uint32_t> write_failure_;
    std::optional<uint32_t> remove_failure_;
    Calls calls_;
};

}  // namespace fake_credential_store
