#include "fakes/key_store/memory_key_store.hpp"

namespace fake_key_store {

std::expected<std::optional<platform::data_protection::Key>, std::string> MemoryKeyStore::find() {
    std::lock_guard lock(mutex_);
    if (!reachable_) return std::unexpected(std::string("no Secret Service"));
    return key_;
}

std::expected<void, std::string> MemoryKeyStore::store(const platform::data_protection::Key& key) {
    std::lock_guard lock(mutex_);
    if (!reachable_) return std::unexpected(std::string("no Secret Service"));
    key_ = key;
    ++stores_;
    return {};
}

void MemoryKeyStore::set_reachable(bool reachable) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
}

bool MemoryKeyStore::has_key() const {
    std::lock_guard lock(mutex_);
    return key_.has_value();
}

unsigned MemoryKeyStore::stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
}

}  // namespace fake_key_store
