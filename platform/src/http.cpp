/*
 * Sends HTTP requests through one libcurl easy handle that a Client owns and that ClientBuilder
 * creates after checking its options and initialising libcurl for the process. Each send resets
 * the handle, sets the URL, headers, redirect rules and callbacks again, and performs the
 * transfer. on_header and on_body share a Transfer with send to note when the final answer's head
 * has arrived and to stop any body beyond max_body. A failure after that head still yields a
 * Response with the status and the failure where the body would be. plain_words and status_text
 * turn failures and status codes into text for the user.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

namespace platform::http {
namespace {

// call_once makes concurrent first builds initialise once; a failed init is remembered, so every
// later build fails too.
bool global_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// Statuses that libcurl follows when the answer names a new location: their head is not
// the final one.
bool redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Lives on send's stack for one perform and reaches both callbacks through the HEADERDATA and
// WRITEDATA pointers.
struct Transfer {
    CURL* curl;
    std::size_t max_body;
    std::string body;
    bool head_done = false;  // the final answer's head has arrived
    // Set by either callback so that send reports TooLarge instead of the bare libcurl write
    // error.
    bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Each status line starts a new head, including those of redirects and interim 1xx answers, so
    // head_done waits for that head's blank line.
    if (line.starts_with("HTTP/")) {
        t.head_done = false;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        // A 100 or 302 head leaves head_done false; a 200 or a 404 head sets it.
        t.head_done = status >= 200 && !redirect(status);
        // A body announced larger than allowed is refused before any of it is read.
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A length of -1 (not announced) or 0 skips this test, and on_body still enforces the cap
        // as data arrives; returning 0 instead of the full size makes libcurl abort the transfer.
        if (t.head_done && length > 0 && static_cast<std::uint64_t>(length) > t.max_body) {
            t.too_large = true;
            return 0;
        }
    }
    return size * count;
}

// What kind of failure a libcurl code is, for the words a user is told.
Failure::Kind kind_of(CURLcode code) {
    using Kind = Failure::Kind;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Kind::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST: return Kind::UnknownHost;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return Kind::NoConnection;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED: return Kind::Insecure;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR: return Kind::BrokeOff;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_TOO_MANY_REDIRECTS: return Kind::Unexpected;
        default: return Kind::Other;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // With max_body 1000, 900 bytes held and a 200-byte chunk, 1100 > 1000 aborts and none of the
    // chunk is kept; a max_body of 0 refuses any non-empty body.
    if (t.body.size() + n > t.max_body) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

}  // namespace

// Holds the handle for the Client's whole life, so successive sends reuse it; the destructor
// cleans it up once.
struct Client::Impl {
    CURL* curl = nullptr;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> user_agent;
    std::size_t max_body = 0;

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

ClientBuilder& ClientBuilder::user_agent(std::string text) {
    user_agent_ = std::move(text);
    return *this;
}

ClientBuilder& ClientBuilder::max_body(std::size_t bytes) {
    max_body_ = bytes;
    return *this;
}

// Every check runs before a handle is made, so a refused build leaves nothing to free.
std::expected<Client, std::string> ClientBuilder::build() const {
    if (!global_init()) return std::unexpected(std::string("libcurl could not be initialised"));
    if (timeout_ && timeout_->count() <= 0) return std::unexpected(std::string("the time-out must be positive"));
    // A CR or LF in the user agent would split its header line into more lines.
    if (user_agent_ && user_agent_->find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(std::string("the user agent holds a line break"));
    }
    auto impl = std::make_unique<Client::Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return std::unexpected(std::string("libcurl could not make a handle"));
    impl->timeout = timeout_;
    impl->user_agent = user_agent_;
    impl->max_body = max_body_;
    return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Response, Failure> Client::send(const Request& request) {
    for (const auto& [name, value] : request.headers) {
        // Searching name and value joined checks both at once; the request is refused before the
        // handle is touched.
        if ((name + value).find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(Failure{.detail = fmt::format("the header {} holds a line break", name)});
        }
    }
    CURL* curl = impl_->curl;
    // Reset drops every option of the previous send, callbacks included, so all of them are set
    // again below.
    curl_easy_reset(curl);  // keeps the connection cache
    Transfer t{curl, impl_->max_body, {}};
    // Stays all zero unless libcurl writes a message, which the failure text below tests by its
    // first byte.
    std::array<char, CURL_ERROR_SIZE> error{};

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        const auto line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Limits both the first URL and every redirect target to HTTP and HTTPS.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals, for example for name lookup time-outs, which matters when
    // other threads run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (impl_->timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout->count()));
    if (impl_->user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, impl_->user_agent->c_str());
    if (request.method == Method::Post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The body stays in `request` until the transfer ends; libcurl does not copy it.
        const char* data = request.body ? request.body->data() : "";
        const auto size = request.body ? request.body->size() : 0;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    }

    const CURLcode code = curl_easy_perform(curl);
    // Freed only after perform, as libcurl reads the list during the transfer.
    curl_slist_free_all(headers);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Any status, 4xx and 5xx included, is a success here; status_failure makes a Failure of one
    // when a caller needs it.
    if (code == CURLE_OK) return Response{static_cast<int>(status), std::move(t.body)};

    // libcurl's error buffer says what failed in words of its own case ("Failed to connect
    // to host port 80 after 3 ms: Couldn't connect to server"), often ending with the
    // general text of the code: it stands alone, and the general text only without it.
    const Failure failure =
        t.too_large ? Failure{Failure::Kind::TooLarge, fmt::format("the body is larger than {} bytes", t.max_body)}
                    : Failure{.kind = kind_of(code),
                              .detail = error[0] ? std::string(error.data()) : curl_easy_strerror(code),
                              .limit = impl_->timeout.value_or(std::chrono::milliseconds::zero())};
    // A 200 whose body broke off comes back as status 200 with a BrokeOff failure in place of its
    // body; a failure before the final head has no status to give.
    if (t.head_done) return Response{static_cast<int>(status), std::unexpected(failure)};
    return std::unexpected(failure);
}

// The detail reads, for example, "404 Not Found".
Failure status_failure(int status) {
    return {.kind = Failure::Kind::Status, .detail = status_text(status), .status = status};
}

// The server name may start the sentence, so a lower-case first letter is raised: "example.org"
// gives "Example.org could not be found: …"; only ASCII a to z are changed.
std::string plain_words(const Failure& failure, std::string_view server) {
    using Kind = Failure::Kind;
    std::string words;
    switch (failure.kind) {
        // A limit of 2500 ms prints "2.5 s" through {:g}; a limit of zero falls back to "in time".
        case Kind::TimedOut:
            // A client without a time-out of its own still meets libcurl's for connecting.
            words = failure.limit > std::chrono::milliseconds::zero()
                        ? fmt::format("{} did not answer within {:g} s.", server,
                                      std::chrono::duration<double>(failure.limit).count())
                        : fmt::format("{} did not answer in time.", server);
            break;
        case Kind::UnknownHost:
            words = fmt::format("{} could not be found: check the network connection.", server);
            break;
        case Kind::NoConnection: words = fmt::format("{} could not be reached.", server); break;
        case Kind::Insecure: words = fmt::format("No secure connection to {} could be made.", server); break;
        case Kind::BrokeOff: words = fmt::format("The connection to {} broke off.", server); break;
        case Kind::TooLarge: words = fmt::format("The answer of {} was too large.", server); break;
        case Kind::Status:
            words = fmt::format("{} answered with an error ({}).", server, status_text(failure.status));
            break;
        case Kind::Unexpected: words = fmt::format("The answer of {} could not be understood.", server); break;
        case Kind::Other: words = fmt::format("The request to {} failed.", server); break;
    }
    // A sentence begins with a capital, also where the server's name begins it.
    if (!words.empty() && words[0] >= 'a' && words[0] <= 'z') words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return words;
}

// Codes not listed, such as 299, give nullopt.
std::optional<std::string_view> reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string status_text(int status) {
    // 503 gives "503 Service Unavailable", 299 gives "299 <unknown status code>".
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace platform::http
