// The desktop's credential store (Secret Service through libsecret): secret texts kept
// under a service name and an item name. Every call is bounded in time, so a provider
// that never answers cannot hang its caller.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace platform::credentials {

class Store {
public:
    virtual ~Store() = default;

    // The secret, or none when the item does not exist.
    virtual std::expected<std::optional<std::string>, std::string> read(const std::string& item) = 0;
    // Stores the secret, replacing an earlier one.
    virtual std::expected<void, std::string> write(const std::string& item, const std::string& secret) = 0;
    // Removes the item; a missing item is no failure.
    virtual std::expected<void, std::string> remove(const std::string& item) = 0;
};

// The Secret Service store of the session, items labelled with `label` and filed under
// `service`. A call that gets no answer within `limit` fails.
std::shared_ptr<Store> secret_service(std::string service, std::string label,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace platform::credentials
