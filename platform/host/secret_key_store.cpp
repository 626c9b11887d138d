// The data protection key as an item of the Secret Service (libsecret).
// No call here may bring up an unlock prompt, which would wait for the
// user without bound: a locked keyring is reported as an error instead.

#include "platform/data_protection.hpp"

#include "glib_owners.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace platform::data_protection {
namespace {

constexpr const char* kKeyLabel = "Corvane data protection key";
// Both store() and find() build their attributes from this name and value. Change either and a key
// stored earlier no longer matches, so find() reports that there is none.
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "data-protection";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* schema() {
    // Static because callers get its address. The null name ends the attribute list.
    static const SecretSchema s = {
        "com.corvane.app.DataProtectionKey",
        SECRET_SCHEMA_NONE,
        {{kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

using glib::Ref;
using glib::ValuePtr;

// Takes over the error and frees it, so the caller must not use it afterwards. The text is copied
// first; a null error or message yields the fallback.
[[nodiscard]] std::string take_message(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

[[nodiscard]] glib::TablePtr attributes() {
    return glib::TablePtr(secret_attributes_build(schema(), kPurposeAttribute, kPurposeValue, nullptr));
}

// The open session is what lets secrets be passed to and from the service.
[[nodiscard]] std::expected<Ref<SecretService>, std::string> open_service() {
    GError* error = nullptr;
    Ref<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) return std::unexpected(take_message(error, "no Secret Service"));
    if (error != nullptr) g_error_free(error);
    return service;
}

// Keeps no connection between calls: each operation locks the mutex, opens the service and
// releases what it got on return.
class SecretServiceKeyStore final : public KeyStore {
public:
    // Has three outcomes: a key, an empty optional for no usable key, or an error. Callers must
    // keep the last two apart, since an error does not mean that the key is absent.
    std::expected<std::optional<Key>, std::string> find() override {
        std::lock_guard lock(mutex_);
        auto service = open_service();
        if (!service) return std::unexpected(service.error());
        GError* error = nullptr;
        // Locked items are listed too but not unlocked, so no prompt comes up.
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
        glib::ObjectList items(
            secret_service_search_sync(service->get(), schema(), attributes().get(), flags, nullptr, &error));
        // The error decides, not the list: a null list is simply a search without matches.
        if (error != nullptr) return std::unexpected(take_message(error, "Secret Service search failed"));
        bool locked = false;
        for (GList* at = items.get(); at != nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            ValuePtr value(secret_item_get_secret(item));
            if (!value) {
                // Only noted here, as a later item may still hold a readable key.
                locked = locked || secret_item_get_locked(item);
                continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            // Anything but a key of the right size is no key.
            if (bytes == nullptr || length != kKeySize) continue;
            Key key{};
            // The bytes belong to the value, which is released at the end of this pass, hence the
            // copy.
            std::memcpy(key.data(), bytes, kKeySize);
            return std::optional<Key>(key);
        }
        // A key behind a locked keyring is still a key: never replace it.
        if (locked) return std::unexpected(std::string("the keyring holding the data protection key is locked"));
        return std::optional<Key>{};
    }

    std::expected<void, std::string> store(const Key& key) override {
        std::lock_guard lock(mutex_);
        auto service = open_service();
        if (!service) return std::unexpected(service.error());
        GError* error = nullptr;
        // A missing default alias can give null without an error, which is when the fallback text
        // serves.
        Ref<SecretCollection> collection(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                          SECRET_COLLECTION_NONE, nullptr, &error));
        if (!collection) return std::unexpected(take_message(error, "the Secret Service has no default keyring"));
        if (secret_collection_get_locked(collection.get()))
            return std::unexpected(std::string("the default keyring is locked"));
        // The explicit length keeps zero bytes in the key from ending it early.
        ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                        kContentType));
        // Replacing overwrites an item with the same attributes in this keyring, so repeated
        // stores do not pile up.
        Ref<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributes().get(), kKeyLabel,
                                                     value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
        if (!item) return std::unexpected(take_message(error, "the Secret Service refused the key"));
        if (error != nullptr) g_error_free(error);
        return {};
    }

private:
    // Held for a whole find() or store(), but not across a find() followed by a store().
    std::mutex mutex_;
};

}  // namespace

// Built on the first call; all callers share the one store and its mutex.
[[nodiscard]] KeyStore& user_key_store() {
    static SecretServiceKeyStore store;
    return store;
}

}  // namespace platform::data_protection
