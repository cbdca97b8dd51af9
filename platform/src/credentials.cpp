#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::credentials {
namespace {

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

std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Runs `call` (given a cancellable) on a worker thread and waits at most `limit`. When the
// time is up the call is cancelled and left to end on its own; its result is dropped.
template <class Result, class Call>
Result bounded(std::chrono::milliseconds limit, Call call) {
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
    if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancellable);
        return std::unexpected("the credential store did not answer");
    }
    return std::move(*shared->result);
}

class SecretServiceStore final : public Store {
public:
    SecretServiceStore(std::string service, std::string label, std::chrono::milliseconds limit)
        : service_(std::move(service)), label_(std::move(label)), limit_(limit) {}

    std::expected<std::optional<std::string>, std::string> read(const std::string& item) override {
        using Result = std::expected<std::optional<std::string>, std::string>;
        return bounded<Result>(limit_, [service = service_, item](GCancellable* cancellable) -> Result {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(schema(), cancellable, &error, "service", service.c_str(),
                                                        "item", item.c_str(), nullptr);
            if (error != nullptr) return std::unexpected(take_error(error));
            if (secret == nullptr) return std::optional<std::string>{};
            std::string value(secret);
            secret_password_free(secret);
            return value;
        });
    }

    std::expected<void, std::string> write(const std::string& item, const std::string& secret) override {
        using Result = std::expected<void, std::string>;
        return bounded<Result>(limit_, [service = service_, label = label_, item,
                                        secret](GCancellable* cancellable) -> Result {
            GError* error = nullptr;
            const gboolean stored =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           cancellable, &error, "service", service.c_str(), "item", item.c_str(),
                                           nullptr);
            if (!stored) return std::unexpected(take_error(error));
            return {};
        });
    }

    std::expected<void, std::string> remove(const std::string& item) override {
        using Result = std::expected<void, std::string>;
        return bounded<Result>(limit_, [service = service_, item](GCancellable* cancellable) -> Result {
            GError* error = nullptr;
            secret_password_clear_sync(schema(), cancellable, &error, "service", service.c_str(), "item",
                                       item.c_str(), nullptr);
            if (error != nullptr) return std::unexpected(take_error(error));
            return {};
        });
    }

private:
    std::string service_;
    std::string label_;
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Store> secret_service(std::string service, std::string label, std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceStore>(std::move(service), std::move(label), limit);
}

}  // namespace platform::credentials
