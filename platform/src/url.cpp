/*
 * Parses URL text with libcurl's URL API into a Url holding its scheme, a lowercased host, port,
 * path, query and rebuilt text. The part helper reads one component, and Utf8Locale keeps the
 * thread in a UTF-8 locale while punycode is converted. port_or_default and origin both use
 * default_port's scheme table.
 */
#include "platform/url.h"

#include <curl/curl.h>
#include <locale.h>

#include <algorithm>
#include <memory>

namespace platform::url {
namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Gives nullopt when curl reports an error or hands back no string; otherwise it copies the text
// and frees curl's buffer.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// The punycode conversion needs a UTF-8 character type; the process may run in "C".
class Utf8Locale {
public:
    // If "C.UTF-8" cannot be made, locale_ stays null, the thread's locale is left alone and the
    // destructor does nothing.
    Utf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (locale_ != nullptr) previous_ = uselocale(locale_);
    }
    ~Utf8Locale() {
        if (locale_ != nullptr) {
            uselocale(previous_);
            freelocale(locale_);
        }
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t locale_;
    locale_t previous_ = nullptr;
};

// Any scheme not listed has no default, so origin always shows its explicit port.
std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "rtsp") return 554;
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (port && port != default_port(scheme)) out += ":" + std::to_string(*port);
    return out;
}

std::expected<Url, std::string> parse(std::string_view text) {
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::unexpected("out of memory");
    const std::string input(text);
    const Utf8Locale utf8;
    if (const auto code = curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        return std::unexpected(curl_url_strerror(code));
    }

    Url url;
    url.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
    auto host = part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) host = part(handle.get(), CURLUPART_HOST);  // no host, or one punycode cannot express
    url.host = host.value_or("");
    // This lowercases ASCII only, whatever the locale, and leaves UTF-8 bytes unchanged.
    std::ranges::transform(url.host, url.host.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (const auto port = part(handle.get(), CURLUPART_PORT)) url.port = static_cast<unsigned>(std::stoul(*port));
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY);
    // The lowercased host is written back first, so the URL text read next carries that host; if
    // the read fails, the input is kept.
    if (!url.host.empty()) curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0);
    url.text = part(handle.get(), CURLUPART_URL).value_or(input);
    return url;
}

}  // namespace platform::url
