#include "platform/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "local_server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::ClientBuilder;
using platform::http::Failure;
using platform::http::Request;

Client client(std::chrono::milliseconds timeout = 5s) {
    auto built = ClientBuilder().timeout(timeout).user_agent("Probe/1.0").build();
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
}

// Holds a server's answer back until the test has seen the client give up (a minute at most).
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 60s, [&] { return open; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(Http, SendsMethodHeadersAndJsonBodyAndGivesStatusThenBody) {
    kv_test::LocalServer server;
    server.http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("X-Pair-Secret") + "|" + req.body,
                        "text/plain");
    });
    server.http.Get("/empty", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 204;
        res.set_header("X-Auth-Seen", req.get_header_value("Authorization"));
    });
    server.start();

    auto c = client();
    const auto posted = c.send(Request::post(server.origin() + "/echo").header("X-Pair-Secret", "s3").json(R"({"a":1})"));
    ASSERT_TRUE(posted) << posted.error().detail;
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body.value(), R"(Probe/1.0|application/json|s3|{"a":1})");

    // The same client sends a second request, with no body of the first left over.
    const auto got = c.send(Request::get(server.origin() + "/empty").bearer("tok"));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->status, 204);
    EXPECT_EQ(got->body.value(), "");
}

TEST(Http, ErrorStatusesAreAnswersNotFailures) {
    kv_test::LocalServer server;
    server.http.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 410;
        res.set_content("bye", "text/plain");
    });
    server.start();
    const auto got = client().send(Request::get(server.origin() + "/gone"));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->status, 410);
    EXPECT_EQ(got->body.value(), "bye");
}

// A failure says what went wrong in kind, and once in libcurl's words for the case.
TEST(Http, FailuresBeforeTheHeadAreTransportErrors) {
    Gate gate;
    kv_test::LocalServer server;
    server.http.Get("/slow", [&gate](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    server.start();

    const std::string closed = std::to_string(kv_test::closed_port());
    using Kind = Failure::Kind;
    struct Case {
        const char* label;
        std::string url;
        std::chrono::milliseconds limit;
        Kind kind;
        std::string begins;  // the failure's detail begins so
        std::string once;    // and holds this exactly once
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + closed + "/", 5s, Kind::NoConnection,
         "Failed to connect to 127.0.0.1 port " + closed + " after ", "Couldn't connect to server"},
        {"timed out", server.origin() + "/slow", 200ms, Kind::TimedOut, "Operation timed out after ", "timed out"},
        {"ftp", "ftp://127.0.0.1/x", 5s, Kind::Other, "Protocol \"ftp\" not supported", "not supported"},
        {"file", "file:///etc/passwd", 5s, Kind::Other, "Protocol \"file\" not supported", "not supported"},
    };
    for (const auto& c : cases) {
        const auto sent = client(c.limit).send(Request::get(c.url));
        ASSERT_FALSE(sent) << c.label;
        EXPECT_EQ(sent.error().kind, c.kind) << c.label;
        EXPECT_EQ(sent.error().limit, c.limit) << c.label;
        const std::string& text = sent.error().detail;
        EXPECT_TRUE(text.starts_with(c.begins)) << c.label << ": " << text;
        std::size_t times = 0;
        for (auto at = text.find(c.once); at != std::string::npos; at = text.find(c.once, at + 1)) ++times;
        EXPECT_EQ(times, 1u) << c.label << ": " << text;
    }
    gate.release();
    EXPECT_FALSE(client().send(Request::get("not a url")));
}

// What a user is told: one sentence with a full stop that names the server, whatever
// libcurl said.
TEST(Http, FailuresInPlainWords) {
    using Kind = Failure::Kind;
    const std::pair<Failure, const char*> cases[] = {
        {{Kind::TimedOut, "Operation timed out after 30001 milliseconds with 0 bytes received", 30s},
         "The update server did not answer within 30 s."},
        {{Kind::TimedOut, "", 200ms}, "The update server did not answer within 0.2 s."},
        {{Kind::TimedOut, "Connection timed out after 300000 milliseconds"}, "The update server did not answer in time."},
        {{Kind::UnknownHost, "Could not resolve host: x"},
         "The update server could not be found: check the network connection."},
        {{Kind::NoConnection, "Couldn't connect"}, "The update server could not be reached."},
        {{Kind::Insecure, "SSL certificate problem"}, "No secure connection to the update server could be made."},
        {{Kind::BrokeOff, "Recv failure"}, "The connection to the update server broke off."},
        {{Kind::TooLarge, "the body is larger than 1000 bytes"}, "The answer of the update server was too large."},
        {platform::http::status_failure(503), "The update server answered with an error (503 Service Unavailable)."},
        {{Kind::Unexpected, "not JSON"}, "The answer of the update server could not be understood."},
        {{Kind::Other, "Protocol \"file\" not supported"}, "The request to the update server failed."},
    };
    for (const auto& [failure, words] : cases) EXPECT_EQ(plain_words(failure, "the update server"), words);
}

TEST(Http, FailuresWhileReadingTheBodyComeWithTheStatus) {
    Gate gate, never;
    kv_test::LocalServer server;
    server.http.Get("/stall", [&gate](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_chunked_content_provider("text/plain", [&gate](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("part", 4);
                return true;
            }
            gate.wait();
            sink.done();
            return true;
        });
    });
    server.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'x'), "text/plain");
    });
    // Announces a body one byte over the default limit, then sends none until the test ends.
    server.http.Get("/announced", [&never](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider((std::size_t{64} << 20) + 1, "text/plain",
                                 [&never](std::size_t, std::size_t, httplib::DataSink&) {
                                     never.wait();
                                     return false;
                                 });
    });
    server.start();

    // Time enough for the head however busy the machine; the rest of the body never comes.
    const auto stalled = client(2s).send(Request::get(server.origin() + "/stall"));
    gate.release();
    ASSERT_TRUE(stalled) << stalled.error().detail;
    EXPECT_EQ(stalled->status, 200);
    ASSERT_FALSE(stalled->body);
    EXPECT_EQ(stalled->body.error().kind, Failure::Kind::TimedOut);
    EXPECT_TRUE(stalled->body.error().detail.starts_with("Operation timed out after ")) << stalled->body.error().detail;

    auto small = ClientBuilder().max_body(1000).build();
    ASSERT_TRUE(small);
    const auto big = small->send(Request::get(server.origin() + "/big"));
    ASSERT_TRUE(big) << big.error().detail;
    EXPECT_EQ(big->status, 200);
    ASSERT_FALSE(big->body);
    EXPECT_EQ(big->body.error(), (Failure{Failure::Kind::TooLarge, "the body is larger than 1000 bytes"}));

    // Refused on the head's word: the body it announces never comes, and a client that
    // waited for it would give up on its time-out instead.
    const auto announced = client(60s).send(Request::get(server.origin() + "/announced"));
    never.release();
    ASSERT_TRUE(announced) << announced.error().detail;
    EXPECT_EQ(announced->status, 200);
    ASSERT_FALSE(announced->body);
    EXPECT_EQ(announced->body.error(), (Failure{Failure::Kind::TooLarge, "the body is larger than 67108864 bytes"}));
}

TEST(Http, RedirectsAreFollowedOnlyToHttp) {
    kv_test::LocalServer server;
    server.http.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
    server.http.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    server.http.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    server.start();
    const auto moved = client().send(Request::get(server.origin() + "/moved"));
    ASSERT_TRUE(moved) << moved.error().detail;
    EXPECT_EQ(moved->body.value(), "here");
    const auto to_file = client().send(Request::get(server.origin() + "/to-file"));
    EXPECT_FALSE(to_file);
}

TEST(Http, HeadersWithLineBreaksAreRefused) {
    EXPECT_FALSE(client().send(Request::get("http://127.0.0.1:1/").header("X-A", "a\r\nX-B: b")));
    EXPECT_FALSE(ClientBuilder().user_agent("a\nb").build());
}

TEST(Http, StatusTexts) {
    const std::pair<int, const char*> cases[] = {
        {400, "400 Bad Request"},
        {503, "503 Service Unavailable"},
        {200, "200 OK"},
        {418, "418 I'm a teapot"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(platform::http::status_text(status), text);
}

}  // namespace
