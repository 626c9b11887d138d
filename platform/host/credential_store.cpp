// Generic credentials on the Secret Service, through libsecret.
//
// One item per target name in the default collection, with the target name,
// user name, alias, comment and persistence as attributes and the blob as a
// binary secret. Nothing here asks to unlock a collection: on Windows a read
// never prompts, so a locked collection is simply no store for this logon.

#include "platform/credential_store.hpp"

#include "glib_owners.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::credential_store {
namespace {

// The longest one operation may take, all its bus calls together: a
// Secret Service that asks the user to confirm an access would otherwise
// hold the caller for as long as nobody answers.
constexpr std::chrono::seconds kOperationLimit{30};

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kTargetKey = "target";
constexpr const char* kUserKey = "user";
constexpr const char* kAliasKey = "alias";
constexpr const char* kCommentKey = "comment";
constexpr const char* kPersistKey = "persist";

const SecretSchema kSchema = {
    "com.corvane.GenericCredential",
    SECRET_SCHEMA_NONE,
    {
        {kTargetKey, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kUserKey, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kAliasKey, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kCommentKey, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kPersistKey, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    // reserved
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

using glib::ErrorPtr;
using ServicePtr = glib::Ref<SecretService>;
using CollectionPtr = glib::Ref<SecretCollection>;
using ItemPtr = glib::Ref<SecretItem>;
using HashPtr = glib::TablePtr;
using glib::ValuePtr;
using ItemList = glib::ObjectList;

// Cancels the calls of one operation once the limit has passed.
class Deadline {
public:
    Deadline() : cancellable_(g_cancellable_new()) {
        try {
            watcher_ = std::thread([this] {
                std::unique_lock lock(mutex_);
                if (!done_changed_.wait_for(lock, kOperationLimit, [this] { return done_; }))
                    g_cancellable_cancel(cancellable_);
            });
        } catch (const std::system_error&) {
            // Out of threads: the bus's own call time-out still bounds each call.
        }
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        if (watcher_.joinable()) watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread watcher_;
};

std::unexpected<Error> fail(uint32_t code) { return std::unexpected(Error{code}); }

// A failure of an operation on an open collection.
[[nodiscard]] std::unexpected<Error> fail(const ErrorPtr& e) {
    if (e->domain == SECRET_ERROR) {
        if (e->code == SECRET_ERROR_IS_LOCKED) return fail(ERROR_NO_SUCH_LOGON_SESSION);
        if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return fail(ERROR_NOT_FOUND);
    }
    if (e->domain == G_DBUS_ERROR &&
        (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         e->code == G_DBUS_ERROR_DISCONNECTED || e->code == G_DBUS_ERROR_NO_SERVER)) {
        return fail(ERROR_NO_SUCH_LOGON_SESSION);
    }
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED) return fail(ERROR_NO_SUCH_LOGON_SESSION);
    return fail(kHostStoreFailure);
}

// D-Bus strings must be UTF-8 without zero bytes; Windows would refuse
// such a name too.
bool sendable(const std::string& text) { return utf16_length(text).has_value(); }

// The default collection, open and unlocked, or ERROR_NO_SUCH_LOGON_SESSION:
// every failure on the way there means there is no store to use.
[[nodiscard]] std::expected<CollectionPtr, Error> open_default_collection(GCancellable* cancel) {
    GError* raw = nullptr;
    // Separately first, so a missing bus is never mistaken for anything else.
    auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &raw);
    if (bus == nullptr) {
        ErrorPtr ignored(raw);
        return fail(ERROR_NO_SUCH_LOGON_SESSION);
    }
    g_object_unref(bus);
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw));
    if (!service) {
        ErrorPtr ignored(raw);
        return fail(ERROR_NO_SUCH_LOGON_SESSION);
    }
    CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, cancel, &raw));
    ErrorPtr error(raw);
    if (!collection || secret_collection_get_locked(collection.get())) return fail(ERROR_NO_SUCH_LOGON_SESSION);
    return collection;
}

[[nodiscard]] HashPtr target_attributes(const std::string& target) {
    HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kTargetKey), const_cast<char*>(target.c_str()));
    return attributes;
}

[[nodiscard]] std::expected<ItemList, Error> find_items(SecretCollection* collection, const std::string& target,
                                                        SecretSearchFlags flags, GCancellable* cancel) {
    auto attributes = target_attributes(target);
    GError* raw = nullptr;
    ItemList items(secret_collection_search_sync(collection, &kSchema, attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), cancel,
                                                 &raw));
    if (raw != nullptr) return fail(ErrorPtr(raw));
    return items;
}

[[nodiscard]] std::string attribute(GHashTable* attributes, const char* key) {
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    return value != nullptr ? value : "";
}

class SecretServiceStore final : public CredentialStore {
public:
    std::expected<GenericCredential, Error> read(std::string_view target_name) override {
        const std::string target(target_name);
        if (!sendable(target)) return fail(ERROR_INVALID_PARAMETER);
        Deadline deadline;
        auto collection = open_default_collection(deadline.get());
        if (!collection) return std::unexpected(collection.error());
        auto items = find_items(collection->get(), target, SECRET_SEARCH_LOAD_SECRETS, deadline.get());
        if (!items) return std::unexpected(items.error());
        if (!*items) return fail(ERROR_NOT_FOUND);
        auto* item = static_cast<SecretItem*>((*items)->data);
        if (secret_item_get_locked(item)) return fail(ERROR_NO_SUCH_LOGON_SESSION);
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            GError* raw = nullptr;
            if (!secret_item_load_secret_sync(item, deadline.get(), &raw)) return fail(ErrorPtr(raw));
            value.reset(secret_item_get_secret(item));
            if (!value) return fail(kHostStoreFailure);
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        HashPtr attributes(secret_item_get_attributes(item));
        GenericCredential credential;
        credential.target_name = target;
        credential.user_name = attribute(attributes.get(), kUserKey);
        credential.target_alias = attribute(attributes.get(), kAliasKey);
        credential.comment = attribute(attributes.get(), kCommentKey);
        const std::string persist = attribute(attributes.get(), kPersistKey);
        credential.persist = persist == "1"   ? Persist::session
                             : persist == "2" ? Persist::local_machine
                                              : Persist::enterprise;
        credential.blob.assign(bytes, length);
        return credential;
    }

    std::expected<void, Error> write(const GenericCredential& credential) override {
        if (auto limits = check_limits(credential); !limits) return limits;
        Deadline deadline;
        auto collection = open_default_collection(deadline.get());
        if (!collection) return std::unexpected(collection.error());

        const std::string persist = std::to_string(static_cast<uint32_t>(credential.persist));
        HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
        auto put = [&](const char* key, const std::string& value) {
            g_hash_table_insert(attributes.get(), const_cast<char*>(key), const_cast<char*>(value.c_str()));
        };
        put(kTargetKey, credential.target_name);
        put(kUserKey, credential.user_name);
        put(kAliasKey, credential.target_alias);
        put(kCommentKey, credential.comment);
        put(kPersistKey, persist);
        ValuePtr value(
            secret_value_new(credential.blob.data(), static_cast<gssize>(credential.blob.size()), kContentType));
        // Same attributes: the service swaps the item in one step.
        GError* raw = nullptr;
        ItemPtr created(secret_item_create_sync(collection->get(), &kSchema, attributes.get(),
                                                credential.target_name.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                deadline.get(), &raw));
        if (!created) return fail(ErrorPtr(raw));

        // An entry under the same target name with other attributes is the
        // same credential written earlier: it goes, so the name stays unique.
        auto items = find_items(collection->get(), credential.target_name, SECRET_SEARCH_NONE, deadline.get());
        if (!items) return std::unexpected(items.error());
        const char* kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.get()));
        for (GList* l = items->get(); l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), kept) == 0) continue;
            if (!secret_item_delete_sync(item, deadline.get(), &raw)) return fail(ErrorPtr(raw));
        }
        return {};
    }

    std::expected<void, Error> remove(std::string_view target_name) override {
        const std::string target(target_name);
        if (!sendable(target)) return fail(ERROR_INVALID_PARAMETER);
        Deadline deadline;
        auto collection = open_default_collection(deadline.get());
        if (!collection) return std::unexpected(collection.error());
        auto items = find_items(collection->get(), target, SECRET_SEARCH_NONE, deadline.get());
        if (!items) return std::unexpected(items.error());
        if (!*items) return fail(ERROR_NOT_FOUND);
        for (GList* l = items->get(); l != nullptr; l = l->next) {
            GError* raw = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), deadline.get(), &raw))
                return fail(ErrorPtr(raw));
        }
        return {};
    }
};

}  // namespace

CredentialStore& user_store() {
    static SecretServiceStore store;
    return store;
}

}  // namespace platform::credential_store
