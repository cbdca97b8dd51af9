#include "account/client.h"

#include "build_settings.h"
#include "platform/process.h"
#include "platform/url.h"

namespace varnello::account {

std::string user_agent() { return std::string("KestrelvaneVarnello/") + build::version; }

std::expected<platform::http::Client, std::string> client() {
    if (auto built = platform::http::ClientBuilder().timeout(request_timeout).user_agent(user_agent()).build()) {
        return built;
    }
    return platform::http::Client::defaults();
}

std::string device_name() {
    const auto run = platform::process::capture("hostname", {});
    // The exit status is not looked at: a failing `hostname` that still names the host counts.
    return device_name_from(run ? std::optional<std::string_view>(run->out) : std::nullopt);
}

std::string device_name_from(std::optional<std::string_view> output) {
    constexpr std::string_view fallback = "Mac";
    if (!output || !platform::url::valid_utf8(*output)) return std::string(fallback);
    auto name = platform::url::trim(*output);
    while (name.ends_with(".local")) name.remove_suffix(6);
    return name.empty() ? std::string(fallback) : std::string(name);
}

}  // namespace varnello::account
