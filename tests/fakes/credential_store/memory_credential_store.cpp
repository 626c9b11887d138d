#include "fakes/credential_store/memory_credential_store.hpp"

namespace fake_credential_store {

namespace cs = platform::credential_store;

std::expected<cs::GenericCredential, cs::Error> MemoryCredentialStore::read(std::string_view target_name) {
    std::lock_guard lock(mutex_);
    ++calls_.reads;
    if (read_failure_) return std::unexpected(Error{*read_failure_});
    auto it = entries_.find(target_name);
    if (it == entries_.end()) return std::unexpected(Error{cs::ERROR_NOT_FOUND});
    return it->second;
}

std::expected<void, cs::Error> MemoryCredentialStore::write(const GenericCredential& credential) {
    std::lock_guard lock(mutex_);
    ++calls_.writes;
    if (write_failure_) return std::unexpected(Error{*write_failure_});
    if (auto limits = cs::check_limits(credential); !limits) return limits;
    entries_.insert_or_assign(credential.target_name, credential);
    return {};
}

std::expected<void, cs::Error> MemoryCredentialStore::remove(std::string_view target_name) {
    std::lock_guard lock(mutex_);
    ++calls_.removes;
    if (remove_failure_) return std::unexpected(Error{*remove_failure_});
    auto it = entries_.find(target_name);
    if (it == entries_.end()) return std::unexpected(Error{cs::ERROR_NOT_FOUND});
    entries_.erase(it);
    return {};
}

void MemoryCredentialStore::fail_reads(std::optional<uint32_t> code) {
    std::lock_guard lock(mutex_);
    read_failure_ = code;
}

void MemoryCredentialStore::fail_writes(std::optional<uint32_t> code) {
    std::lock_guard lock(mutex_);
    write_failure_ = code;
}

void MemoryCredentialStore::fail_removes(std::optional<uint32_t> code) {
    std::lock_guard lock(mutex_);
    remove_failure_ = code;
}

void MemoryCredentialStore::put(GenericCredential credential) {
    std::lock_guard lock(mutex_);
    const std::string target = credential.target_name;
    entries_.insert_or_assign(target, std::move(credential));
}

std::vector<cs::GenericCredential> MemoryCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<GenericCredential> out;
    for (const auto& [target, credential] : entries_) out.push_back(credential);
    return out;
}

std::optional<cs::GenericCredential> MemoryCredentialStore::entry(std::string_view target_name) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target_name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

MemoryCredentialStore::Calls MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace fake_credential_store
