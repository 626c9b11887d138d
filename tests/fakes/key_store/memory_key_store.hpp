#pragma once
// A data protection key store in memory, for tests: one per simulated user,
// and a switch that makes it unreachable like a session without a Secret
// Service.

#include "platform/data_protection.hpp"

#include <mutex>

namespace fake_key_store {

class MemoryKeyStore final : public platform::data_protection::KeyStore {
public:
    std::expected<std::optional<platform::data_protection::Key>, std::string> find() override;
    std::expected<void, std::string> store(const platform::data_protection::Key& key) override;

    void set_reachable(bool reachable);
    bool has_key() const;
    unsigned stores() const;

private:
    mutable std::mutex mutex_;
    std::optional<platform::data_protection::Key> key_;
    bool reachable_ = true;
    unsigned stores_ = 0;
};

}  // namespace fake_key_store
