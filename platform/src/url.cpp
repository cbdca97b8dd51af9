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

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "rtsp") return 554;
    return std::nullopt;
}

// Decodes one UTF-8 code point at the front of `text`; none when it is not valid.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || text.size() < length) return std::nullopt;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, length};
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto cp = decode(text);
        if (!cp) return false;
        text.remove_prefix(cp->second);
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto cp = decode(text);
        if (!cp || !is_space(cp->first)) break;
        text.remove_prefix(cp->second);
    }
    // From the back: step over continuation bytes to the start of the last code point.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto cp = decode(text.substr(start));
        if (!cp || start + cp->second != text.size() || !is_space(cp->first)) break;
        text.remove_suffix(cp->second);
    }
    return text;
}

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
    std::ranges::transform(url.host, url.host.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (const auto port = part(handle.get(), CURLUPART_PORT)) url.port = static_cast<unsigned>(std::stoul(*port));
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY);
    if (!url.host.empty()) curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0);
    url.text = part(handle.get(), CURLUPART_URL).value_or(input);
    return url;
}

}  // namespace platform::url
