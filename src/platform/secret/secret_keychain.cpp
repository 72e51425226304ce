/*
 * Keeps one text secret in the Secret Service through libsecret's blocking calls, found by fixed
 * service and account attributes. Each public call opens the service on first use and keeps it.
 * get and remove go through search, which returns all matching items and may unlock them. GLib
 * objects are held by unique_ptr deleters so every early return frees them, and with_error turns a
 * set GError into its message. The factory wraps the keychain so these blocking calls run on
 * another thread under a time limit.
 */
#include "platform/secret/secret_keychain.hpp"

#include <libsecret/secret.h>

#include "platform/secret/time_limit.hpp"

namespace kalmora::secret {
namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Calls `operation(&error)` and turns a set GError into its message.
template <typename F>
auto with_error(F operation) -> std::expected<std::invoke_result_t<F, GError**>, std::string> {
    GError* raw = nullptr;
    auto result = operation(&raw);
    // The result is returned unchecked when no error is set, so a call that fails without setting
    // one reaches the caller as its plain return value.
    if (raw != nullptr) {
        const std::unique_ptr<GError, GErrorFree> error(raw);
        return std::unexpected(std::string(error->message));
    }
    return result;
}

// A locked collection hides the secret but not the item: reading it or deleting it then must fail
// rather than look like "nothing stored".
constexpr const char* kLocked = "the keyring holding the item is locked";

class SecretKeychain final : public api::Keychain {
  public:
    api::KeychainResult<void> open() override {
        // Once a service is held, later calls reuse it and never reconnect.
        if (service_) return {};
        auto service = with_error([](GError** error) {
            return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error);
        });
        if (!service) return std::unexpected(service.error());
        service_.reset(*service);
        return {};
    }

    api::KeychainResult<std::optional<std::string>> get() override {
        auto items = search(SECRET_SEARCH_LOAD_SECRETS);
        if (!items) return std::unexpected(items.error());
        // An empty GList is a null pointer, so a search that found nothing reads as "nothing
        // stored".
        if (!*items) return std::nullopt;
        // Only the first matching item is read, even when several exist.
        auto* item = SECRET_ITEM(items->get()->data);
        // The search asked for unlocking; an item still locked was not unlocked, for example when
        // the prompt was refused.
        if (secret_item_get_locked(item)) return std::unexpected(std::string(kLocked));
        const std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value) return std::unexpected(std::string("the item's secret could not be loaded"));
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The length from secret_value_get is used rather than a terminator, so the text comes
        // back byte for byte, embedded zero bytes included.
        return std::string(bytes, length);
    }

    api::KeychainResult<void> store(const std::string& text) override {
        // Opening first lets store work without an earlier get or remove.
        if (auto opened = open(); !opened) return opened;
        const std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        const auto attributes = make_attributes();
        auto stored = with_error([&](GError** error) {
            return secret_service_store_sync(service_.get(), nullptr, attributes.get(),
                                             SECRET_COLLECTION_DEFAULT, "Kalmora sign-in",
                                             value.get(), nullptr, error);
        });
        if (!stored) return std::unexpected(stored.error());
        return {};
    }

    api::KeychainResult<bool> remove() override {
        auto items = search(SECRET_SEARCH_NONE);
        if (!items) return std::unexpected(items.error());
        // Nothing found is false and no error, so the caller can tell "nothing was there" from a
        // deletion.
        if (!*items) return false;
        for (GList* node = items->get(); node != nullptr; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            // Items are deleted in list order: a locked item or a failed deletion stops the loop,
            // and items deleted before it stay deleted.
            if (secret_item_get_locked(item)) return std::unexpected(std::string(kLocked));
            auto deleted = with_error(
                [item](GError** error) { return secret_item_delete_sync(item, nullptr, error); });
            if (!deleted) return std::unexpected(deleted.error());
        }
        return true;
    }

  private:
    // The table has no free functions for keys or values, so it can point at the string constants
    // without copying them. The const_casts only satisfy GLib's gpointer parameters; nothing
    // writes through them.
    static std::unique_ptr<GHashTable, HashTableUnref> make_attributes() {
        std::unique_ptr<GHashTable, HashTableUnref> attributes(
            g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                            const_cast<char*>(api::kKeychainService));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                            const_cast<char*>(api::kKeychainAccount));
        return attributes;
    }

    // Every item of ours, unlocked where the provider can do that (it may prompt).
    api::KeychainResult<ItemList> search(SecretSearchFlags load) {
        // Searching opens the service first, so get and remove need no earlier open.
        if (auto opened = open(); !opened) return std::unexpected(opened.error());
        const auto attributes = make_attributes();
        // SEARCH_ALL returns every match instead of the first one, SEARCH_UNLOCK asks to unlock
        // locked items (which may prompt), and `load` adds secret loading for get only.
        const auto flags =
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | load);
        auto found = with_error([&](GError** error) {
            return secret_service_search_sync(service_.get(), nullptr, attributes.get(), flags,
                                              nullptr, error);
        });
        if (!found) return std::unexpected(found.error());
        // The list and its items are owned from here: ItemListFree unrefs each item and then frees
        // the list.
        return ItemList(*found);
    }

    std::unique_ptr<SecretService, ObjectUnref> service_;
};

}  // namespace

std::shared_ptr<api::Keychain> make_secret_keychain(std::chrono::milliseconds limit) {
    // The keychain itself blocks; the wrapper runs each call on its worker thread and stops
    // waiting after `limit`.
    return with_time_limit(std::make_shared<SecretKeychain>(), limit);
}

}  // namespace kalmora::secret
