/*
 * Gathers what the account flows share: an HTTP client built with the request time-out and user
 * agent, the device name taken from `hostname` output, and the stored account made from a token
 * and a server answer.
 */
#include "account/client.h"

#include "build_settings.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/url.h"

namespace varnello::account {

std::string user_agent() { return std::string("KestrelvaneVarnello/") + build::version; }

std::expected<platform::http::Client, std::string> client() {
    // When the configured builder fails, the client with the defaults alone is returned, so any
    // error in the result comes from that fallback.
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
    // A run that gave no output, or output that is not valid UTF-8, names the device "Mac".
    if (!output || !platform::text::valid_utf8(*output)) return std::string(fallback);
    // After trimming, the loop strips every trailing ".local": "studio.local.local\n" becomes
    // "studio".
    auto name = platform::text::trim(*output);
    while (name.ends_with(".local")) name.remove_suffix(6);
    // Output that was only ".local" or white space ends empty and also falls back to "Mac".
    return name.empty() ? std::string(fallback) : std::string(name);
}

config::Account account_from(std::string token, const Me& me, std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return {
        .token = std::move(token),
        .name = me.user.name,
        .email = me.user.email,
        .workspace_id = me.workspace.id,
        .workspace_name = me.workspace.name,
        .plan = me.plan,
        .entitled = me.varnello,
        // Whole seconds, the fraction dropped (toward zero); 0 before 1970.
        .checked_at = seconds > 0 ? static_cast<std::int64_t>(seconds) : 0,
    };
}

}  // namespace varnello::account
