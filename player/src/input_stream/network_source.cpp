#include "kv_player/input_stream/network_source.h"

#include <curl/curl.h>

#include <memory>

namespace kv_player::input_stream {

std::string NetworkSource::open_url() const {
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return url;
    // Any scheme is welcome (rtsp, rtsps, http, file paths are not URLs and stay as they are).
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
    if (username) {
        // A refusal (an address that cannot carry credentials) is ignored.
        curl_url_set(parsed.get(), CURLUPART_USER, username->c_str(), CURLU_URLENCODE);
        curl_url_set(parsed.get(), CURLUPART_PASSWORD, password ? password->c_str() : nullptr,
                     password ? CURLU_URLENCODE : 0);
    }
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return url;
    std::string result(text);
    curl_free(text);
    return result;
}

}  // namespace kv_player::input_stream
