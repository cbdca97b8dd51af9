/*
 * Keeps secrets in the desktop's Secret Service through libsecret, behind the `Store` interface,
 * each filed under a service name and an item name. Every read, write and removal runs on a
 * detached worker thread through `bounded`, so a store that never answers costs the caller at most
 * the configured limit. Lookups go by D-Bus paths, which separate locked items from unlocked ones
 * without a prompt. A locked item is therefore reported as locked rather than as missing.
 */
#include "platform/credentials.h"

// The item-path calls are marked unstable by libsecret; they have not changed since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::credentials {
namespace {

// Items are matched by exactly two string attributes, "service" and "item". The entry with a null
// name ends the list, and one static schema serves every call.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.kestrelvane.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// Takes ownership of the error and frees it. A null error or message still yields text, so callers
// can pass whatever the call left behind.
std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Runs `call` (given a cancellable) on a worker thread and waits at most `limit`. When the
// time is up the call is cancelled and left to end on its own; its result is dropped.
template <class Result, class Call>
Result bounded(std::chrono::milliseconds limit, Call call) {
    // The caller and the worker share this through a shared_ptr, so whichever finishes last frees
    // it and its cancellable. A worker that outlives the wait still writes into live memory.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
        GCancellable* cancellable = g_cancellable_new();
        ~Shared() { g_object_unref(cancellable); }
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call = std::move(call)] {
        Result result = call(shared->cancellable);
        const std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    // The predicate guards against spurious wake-ups and also catches a result set before the wait
    // began.
    if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancellable);
        // Every `Result` used here is an expected with a string error, so this text converts to
        // it.
        return std::unexpected("the credential store did not answer");
    }
    return std::move(*shared->result);
}

constexpr std::string_view locked_text = "the credential store is locked";

struct Unref {
    void operator()(SecretService* service) const { g_object_unref(service); }
};

// The items of one name, by their D-Bus paths, found without unlocking anything.
struct Found {
    // Keeps the service connection alive for the follow-up calls on the found paths, and drops it
    // when the `Found` goes away.
    std::unique_ptr<SecretService, Unref> secrets;
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

std::vector<std::string> take_paths(gchar** paths) {
    std::vector<std::string> taken;
    for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) taken.emplace_back(*path);
    g_strfreev(paths);
    return taken;
}

std::expected<Found, std::string> find(const std::string& service, const std::string& item, GCancellable* cancellable) {
    GError* error = nullptr;
    // Opens a session with the service so that secrets can be transferred. A null service means
    // the connection failed, and `error` says why.
    Found found{std::unique_ptr<SecretService, Unref>(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error)), {}, {}};
    if (!found.secrets) return std::unexpected(take_error(error));
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", service.c_str(), "item", item.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = secret_service_search_for_dbus_paths_sync(found.secrets.get(), schema(), attributes,
                                                                    cancellable, &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    // The path arrays are taken and freed whether or not the search succeeded; `take_paths`
    // accepts null.
    found.unlocked = take_paths(unlocked);
    found.locked = take_paths(locked);
    if (!searched) return std::unexpected(take_error(error));
    return found;
}

class SecretServiceStore final : public Store {
public:
    SecretServiceStore(std::string service, std::string label, std::chrono::milliseconds limit)
        : service_(std::move(service)), label_(std::move(label)), limit_(limit) {}

    // Reads without unlocking: the secret of a locked item is a failure, never "no item".
    // (Looking it up the usual way asks to unlock, and a refused or impossible prompt
    // gives the same answer as a missing item.)
    std::expected<std::optional<std::string>, std::string> read(const std::string& item) override {
        using Result = std::expected<std::optional<std::string>, std::string>;
        // The lambda copies the service name and the item, because a worker that outlives the
        // limit may still run after this store is gone.
        return bounded<Result>(limit_, [service = service_, item](GCancellable* cancellable) -> Result {
            auto found = find(service, item, cancellable);
            if (!found) return std::unexpected(found.error());
            // With no unlocked match, any locked match makes the read a failure. Only when neither
            // kind exists is the answer "no item".
            if (found->unlocked.empty()) {
                if (!found->locked.empty()) return std::unexpected(std::string(locked_text));
                return std::optional<std::string>{};
            }
            GError* error = nullptr;
            // When several unlocked items match, the first path returned is the one read.
            SecretValue* value = secret_service_get_secret_for_dbus_path_sync(found->secrets.get(),
                                                                              found->unlocked.front().c_str(),
                                                                              cancellable, &error);
            if (value == nullptr) return std::unexpected(take_error(error));
            const char* text = secret_value_get_text(value);
            // A value without text gives an empty secret, not a failure.
            std::string secret(text != nullptr ? text : "");
            secret_value_unref(value);
            return secret;
        });
    }

    std::expected<void, std::string> write(const std::string& item, const std::string& secret) override {
        using Result = std::expected<void, std::string>;
        return bounded<Result>(limit_, [service = service_, label = label_, item,
                                        secret](GCancellable* cancellable) -> Result {
            GError* error = nullptr;
            // Stored in the default collection under the store's label, with the same two
            // attributes that `find` searches on.
            const gboolean stored =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           cancellable, &error, "service", service.c_str(), "item", item.c_str(),
                                           nullptr);
            if (!stored) return std::unexpected(take_error(error));
            return {};
        });
    }

    // Clearing passes over locked items without a word: an item still there is a failure.
    std::expected<void, std::string> remove(const std::string& item) override {
        using Result = std::expected<void, std::string>;
        return bounded<Result>(limit_, [service = service_, item](GCancellable* cancellable) -> Result {
            GError* error = nullptr;
            secret_password_clear_sync(schema(), cancellable, &error, "service", service.c_str(), "item",
                                       item.c_str(), nullptr);
            // Any error from clearing is reported before anything checks what remains.
            if (error != nullptr) return std::unexpected(take_error(error));
            // A second search shows whether anything survived, since clearing passes over locked
            // items silently. A leftover of either kind is reported as locked.
            auto left = find(service, item, cancellable);
            if (!left) return std::unexpected(left.error());
            if (!left->unlocked.empty() || !left->locked.empty()) return std::unexpected(std::string(locked_text));
            return {};
        });
    }

private:
    std::string service_;
    std::string label_;
    // Bounds each single call to the store, not a sequence of calls.
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Store> secret_service(std::string service, std::string label, std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceStore>(std::move(service), std::move(label), limit);
}

}  // namespace platform::credentials
