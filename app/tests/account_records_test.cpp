#include "account/client.h"
#include "account/records.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

using namespace varnello::account;

// A body and what reading it gives: the record, or a failure whose text holds `error`.
template <class R>
struct Case {
    const char* body;
    std::variant<R, const char*> want;
};

template <class R>
void check(const std::vector<Case<R>>& cases, std::expected<R, std::string> (*read)(std::string_view)) {
    for (const auto& c : cases) {
        const auto got = read(c.body);
        if (const auto* record = std::get_if<R>(&c.want)) {
            ASSERT_TRUE(got) << c.body << " -> " << got.error();
            EXPECT_EQ(*got, *record) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_NE(got.error().find(std::get<const char*>(c.want)), std::string::npos)
                << c.body << " -> " << got.error();
        }
    }
}

TEST(AccountRecords, Started) {
    check<Started>(
        {
            {R"({"code":"AB12","poll_secret":"s","verify_path":"/v"})", Started{"AB12", "s", "/v", 600, 2}},
            {R"({"interval":5,"verify_path":"/v","code":"c","expires_in":0,"poll_secret":"s"})",
             Started{"c", "s", "/v", 0, 5}},
            {R"(["c","s","/v",30])", Started{"c", "s", "/v", 30, 2}},
            {R"(["c","s","/v",30,18446744073709551615])", Started{"c", "s", "/v", 30, 18446744073709551615u}},
            // unknown keys are skipped whatever their value, repeated ones included
            {R"({"code":"c","x":{"code":[1,{"y":null}]},"x":2,"poll_secret":"s","verify_path":""})",
             Started{"c", "s", "", 600, 2}},
            {R"({"code":"c","poll_secret":"s"})", "missing field `verify_path` at $"},
            {R"({"code":"c","poll_secret":"s","verify_path":"/v","interval":-1})",
             "invalid value: integer `-1`, expected u64 at $.interval"},
            {R"({"code":"c","poll_secret":"s","verify_path":"/v","interval":2.5})", "expected u64 at $.interval"},
            {R"({"code":"c","poll_secret":"s","verify_path":"/v","interval":1e2})", "expected u64 at $.interval"},
            {R"({"code":"c","poll_secret":"s","verify_path":"/v","interval":"2"})", "expected u64 at $.interval"},
            {R"({"code":"c","poll_secret":"s","verify_path":"/v","expires_in":18446744073709551616})",
             "expected u64 at $.expires_in"},
            {R"({"code":null,"poll_secret":"s","verify_path":"/v"})", "invalid type: null, expected a string at $.code"},
            {R"({"Code":"c","poll_secret":"s","verify_path":"/v"})", "missing field `code`"},
            {R"(["c","s"])", "invalid length 2, expected struct Started with 5 elements at $"},
            {R"(["c","s","/v",1,2,3])", "invalid length 6, expected struct Started with 5 elements at $"},
            {R"("c")", "expected struct Started at $"},
        },
        read_started);
}

TEST(AccountRecords, Poll) {
    const Me me{{"Ada", "ada@example.org"}, {"w1", "Lab"}, "pro", true};
    const char* me_json =
        R"({"user":{"name":"Ada","email":"ada@example.org"},"workspace":{"id":"w1","name":"Lab"},"plan":"pro","varnello":true})";
    check<Poll>(
        {
            {R"({"status":"pending"})", Poll{"pending", {}, {}}},
            {R"({"status":"pending","token":null,"me":null})", Poll{"pending", {}, {}}},
            {(std::string(R"({"status":"ok","token":"t","me":)") + me_json + "}").c_str(), Poll{"ok", "t", me}},
            {R"(["ok","t",[["Ada","ada@example.org"],["w1","Lab"],"pro",true]])", Poll{"ok", "t", me}},
            {R"(["ok"])", Poll{"ok", {}, {}}},
            {R"({"status":"pending","status":"ok"})", "duplicate field `status` at $"},
            {R"({"status":"ok","me":{"user":{},"workspace":{"id":"w","id":"v"}}})", "duplicate field `id` at $.me.workspace"},
            {R"({"status":"ok","me":"x"})", "invalid type: a string, expected struct Me at $.me"},
            {R"({"status":"ok","token":7})", "expected a string at $.token"},
            {R"([])", "invalid length 0, expected struct Poll with 3 elements"},
        },
        read_poll);
}

TEST(AccountRecords, MeWhoAndWs) {
    check<Me>(
        {
            {R"({"user":{},"workspace":{"id":"w"}})", Me{{}, {"w", ""}, "", false}},
            {R"([[],["w"]])", Me{{}, {"w", ""}, "", false}},
            {R"({"user":{}})", "missing field `workspace` at $"},
            {R"({"user":{},"workspace":{"id":5}})", "invalid type: integer `5`, expected a string at $.workspace.id"},
            {R"({"user":{},"workspace":[]})", "expected struct Ws with 2 elements at $.workspace"},
            {R"({"user":{},"workspace":{"id":"w"},"varnello":1})", "expected a boolean at $.varnello"},
            {R"([[],["w"],"",false,1])", "expected struct Me with 4 elements"},
            {R"([{}])", "invalid length 1, expected struct Me with 4 elements"},
        },
        read_me);
    check<Who>({{R"([])", Who{}}, {R"(["n","e","x"])", "struct Who with 2 elements"}}, read_who);
    check<Ws>({{R"(["w","n"])", Ws{"w", "n"}}, {R"({"name":"n"})", "missing field `id`"}}, read_ws);
}

TEST(AccountRecords, OnlyWhiteSpaceMayFollowTheValue) {
    const std::string ws = R"({"id":"w"})";
    for (const char* tail : {"\n", " \t\r\n", ""}) EXPECT_TRUE(read_ws(ws + tail)) << tail;
    for (const char* tail : {"x", "\n{}", ",", "\f", "\xc2\xa0"}) {
        const auto got = read_ws(ws + tail);
        ASSERT_FALSE(got) << tail;
        EXPECT_NE(got.error().find("column"), std::string::npos) << got.error();
    }
    // Syntax errors name their place but quote nothing of the body: it may hold a secret.
    EXPECT_EQ(read_ws(ws + "x"), std::unexpected(std::string("parse error at line 1, column 11: syntax error while "
                                                             "parsing value - invalid literal; expected end of input")));
    const auto unterminated = read_poll(R"({"status":"ok","token":"sekrit)");
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error().find("sekrit"), std::string::npos) << unterminated.error();
    EXPECT_FALSE(read_ws(""));
    EXPECT_FALSE(read_ws("{\"id\":\"\xff\"}"));  // not UTF-8
}

TEST(AccountRecords, KeysThatAreNotWordsGetTheirOwnPlace) {
    // A repeated unknown key "user.name" at the top is not the member `name` of `user`.
    EXPECT_TRUE(read_me(R"({"user.name":1,"user.name":2,"user":{"name":"n"},"workspace":["w"]})"));
}

TEST(AccountDevice, NameRule) {
    const std::pair<std::optional<std::string_view>, const char*> cases[] = {
        {"Studio-7.local\n", "Studio-7"},
        {"Studio-7.local.local", "Studio-7"},
        {"Studio-7.LOCAL", "Studio-7.LOCAL"},
        {"host.localdomain\n", "host.localdomain"},
        {".local", "Mac"},
        {" \t\n", "Mac"},
        {"", "Mac"},
        {"Studio .local", "Studio "},
        {"\u3000box\u00a0\n", "box"},
        {"bad\xff", "Mac"},
        {std::nullopt, "Mac"},
    };
    for (const auto& [output, want] : cases) EXPECT_EQ(device_name_from(output), want) << output.value_or("(none)");
    EXPECT_FALSE(device_name().empty());
}

TEST(AccountDevice, AccountFromCopiesTheAnswerAndStampsTheCheck) {
    const Me me{{"Ada", "ada@example.org"}, {"w1", "Lab"}, "pro", true};
    using std::chrono::system_clock;
    const auto now = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999));
    const auto account = account_from("tok", me, now);
    EXPECT_EQ(account, (varnello::config::Account{"tok", "Ada", "ada@example.org", "w1", "Lab", "pro", true, 1'700'000'000}));
    EXPECT_EQ(account_from("t", me, system_clock::time_point(-std::chrono::seconds(5))).checked_at, 0);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(account_from("t", me).checked_at, before);
}

}  // namespace
