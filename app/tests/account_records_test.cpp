/*
 * Tests the readers that turn JSON answer bodies into Started, Poll, Me, Who and Ws records, and
 * also the device-name rule and account_from. Each reader takes a body and returns either the
 * record or a failure text. The table-driven check helper compares each result with an expected
 * record or with a piece of the expected text. Replacement global new and delete forms keep a
 * running total and a high-water mark of held heap bytes, so a test can measure the peak memory of
 * one read through peak_of. Records can come as JSON objects by key or as arrays by position.
 */
#include "account/client.h"
#include "account/records.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <variant>

// Every operator new of this program counts its bytes: the reader's memory is measured.
namespace {

// Bytes held now, counted as malloc's usable size of each block, which can be more than was asked
// for.
std::atomic<std::size_t> held_bytes{0};
// Highest value held_bytes has reached since peak_of last reset it.
std::atomic<std::size_t> peak_bytes{0};

// A zero-byte request still gets a distinct one-byte block, because operator new must not return
// null for size zero. The block's usable size is counted rather than size, so that uncounted,
// which only sees the pointer, subtracts the same amount.
void* counted(std::size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    const auto now = held_bytes += malloc_usable_size(block);
    // Raises peak_bytes to now unless another thread has already stored a higher value. A failed
    // compare_exchange_weak reloads peak, and the loop ends once now is no longer above it or the
    // store succeeds.
    for (auto peak = peak_bytes.load(); now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
    }
    return block;
}

// Subtracts the same usable size that counted added for this block. A null block changes nothing.
void uncounted(void* block) noexcept {
    if (block == nullptr) return;
    held_bytes -= malloc_usable_size(block);
    std::free(block);
}

// The most memory held at once while `work` ran, beyond what was held before.
template <class Work>
std::size_t peak_of(Work work) {
    const auto before = held_bytes.load();
    // Resets the high-water mark to the current level so that peaks from earlier work are ignored.
    // For example, 5 000 bytes held before and a peak of 12 000 during work gives 7 000.
    peak_bytes = before;
    work();
    return peak_bytes.load() - before;
}

}  // namespace

// The throwing form turns a null from counted into std::bad_alloc. The array and nothrow forms go
// straight to counted, so each allocation is counted once.
void* operator new(std::size_t size) {
    if (void* block = counted(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
// Every delete form ignores any size argument and relies on malloc_usable_size, which keeps the
// total in step with counted.
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { uncounted(block); }

namespace {

using namespace varnello::account;
using namespace std::string_literals;
using namespace std::string_view_literals;

// A body and what reading it gives: the record, or a failure whose text holds `error`.
template <class R>
struct Case {
    std::string_view body;
    // The const char* alternative means the read must fail. check looks for it as a substring of
    // the error, not as the whole text.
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
    // The first case shows the defaults for absent keys: expires_in 600 and interval 2. In the
    // array form, members go by position (code, poll_secret, verify_path, expires_in, interval)
    // and the last two may be left off. Numbers must be whole, non-negative and fit in 64 bits:
    // -1, 2.5, 1e2, a quoted number and 2^64 all fail, while 2^64 - 1 passes. Keys match
    // case-sensitively.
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
    // The object-form and array-form cases below must both read to this same record.
    const Me me{{"Ada", "ada@example.org"}, {"w1", "Lab"}, "pro", true};
    const char* me_json =
        R"({"user":{"name":"Ada","email":"ada@example.org"},"workspace":{"id":"w1","name":"Lab"},"plan":"pro","varnello":true})";
    // A null token or me reads the same as an absent one, and the array form needs only its first
    // member. The string built for the third case is a temporary of this same full-expression, so
    // its c_str stays valid until check returns. The NUL case is a string_view literal, so the
    // bytes after the NUL are kept; the object before it is 27 characters long, which puts the NUL
    // at column 28. Known fields may not repeat at any depth, and the error names the path.
    check<Poll>(
        {
            {R"({"status":"pending"})", Poll{"pending", {}, {}}},
            {R"({"status":"pending","token":null,"me":null})", Poll{"pending", {}, {}}},
            {(std::string(R"({"status":"ok","token":"t","me":)") + me_json + "}").c_str(), Poll{"ok", "t", me}},
            {R"(["ok","t",[["Ada","ada@example.org"],["w1","Lab"],"pro",true]])", Poll{"ok", "t", me}},
            {R"(["ok"])", Poll{"ok", {}, {}}},
            // a NUL byte does not end the answer
            {"{\"status\":\"ok\",\"token\":\"t\"}\0,\"token\":\"other\"}"sv,
             "parse error at line 1, column 28: syntax error - unexpected NUL byte"},
            {R"({"status":"pending","status":"ok"})", "duplicate field `status` at $"},
            {R"({"status":"ok","me":{"user":{},"workspace":{"id":"w","id":"v"}}})", "duplicate field `id` at $.me.workspace"},
            {R"({"status":"ok","me":"x"})", "invalid type: a string, expected struct Me at $.me"},
            {R"({"status":"ok","token":7})", "expected a string at $.token"},
            {R"([])", "invalid length 0, expected struct Poll with 3 elements"},
        },
        read_poll);
}

// Most members default when absent. Who can be empty, Ws needs only id, and Me needs user and
// workspace, taking "" and false for plan and varnello. Who accepts an empty array but Ws does
// not, and arrays longer than the member count fail.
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
    // The record is 10 characters long, so the first byte after it is at column 11.
    const std::string ws = R"({"id":"w"})";
    // Only space, tab, CR and LF may follow the value, or nothing at all.
    for (const char* tail : {"\n", " \t\r\n", ""}) EXPECT_TRUE(read_ws(ws + tail)) << tail;
    // The string_view literals keep each embedded NUL and what follows it, which a const char*
    // would cut off at the NUL. Every one of these tails must fail with a position in its text.
    for (const auto tail : {"x"sv, "\n{}"sv, ","sv, "\f"sv, "\xc2\xa0"sv, "\0"sv, "\0{{{ not json"sv, " \0 "sv}) {
        const auto got = read_ws(ws + std::string(tail));
        ASSERT_FALSE(got) << tail;
        EXPECT_NE(got.error().find("column"), std::string::npos) << got.error();
    }
    // Syntax errors name their place but quote nothing of the body: it may hold a secret.
    EXPECT_EQ(read_ws(ws + "x"), std::unexpected(std::string("parse error at line 1, column 11: syntax error while "
                                                             "parsing value - invalid literal; expected end of input")));
    // A NUL byte is placed as the parser places its own failures; one before it wins.
    EXPECT_EQ(read_ws(ws + "\n \0"s),
              std::unexpected(std::string("parse error at line 2, column 2: syntax error - unexpected NUL byte")));
    // The invalid x is at column 7, before the NUL at column 8, so the parser's own error is the
    // one reported.
    const auto before_nul = read_ws("{\"id\":x\0}"s);
    ASSERT_FALSE(before_nul);
    EXPECT_TRUE(before_nul.error().starts_with("parse error at line 1, column 7: syntax error while parsing value"))
        << before_nul.error();
    // An empty body is a failure, not an empty record.
    EXPECT_FALSE(read_ws(""));
    EXPECT_FALSE(read_ws("{\"id\":\"\xff\"}"));  // not UTF-8
}

// A failure text quotes nothing of the body's strings, which may hold a secret, and at
// most 200 characters of anything else: the settings page shows it.
TEST(AccountRecords, FailureTextsQuoteLittleOfTheBody) {
    // One body ends inside an unterminated string, and the other has a raw control byte inside
    // one. Neither error may contain that string's text.
    for (const char* body : {R"({"status":"ok","token":"sekrit)", "{\"status\":\"ok\",\"token\":\"a'; sekrit\x01\"}"}) {
        const auto got = read_poll(body);
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().find("sekrit"), std::string::npos) << got.error();
    }
    // The body holds 10 << 20 = 10 485 760 digits. The overflow message keeps only the first 200
    // and marks the cut with an ellipsis.
    const std::string digits(10 << 20, '7');
    EXPECT_EQ(read_poll(R"({"status":)" + digits + "}"),
              std::unexpected("number overflow parsing '" + digits.substr(0, 200) + "…'"));
}

// The read must succeed: the dotted key is unknown and skipped each time, and user's own name is
// read normally.
TEST(AccountRecords, KeysThatAreNotWordsGetTheirOwnPlace) {
    // A repeated unknown key "user.name" at the top is not the member `name` of `user`.
    EXPECT_TRUE(read_me(R"({"user.name":1,"user.name":2,"user":{"name":"n"},"workspace":["w"]})"));
}

// An answer is read in memory bounded by its size, whatever its shape: unknown members
// and elements past a record's last member are checked and dropped, and nesting is
// capped. The JSON parser's own buffers take up to about three times the longest run of
// the body without a scalar in it.
TEST(AccountRecords, AnyAnswerReadsInMemoryBoundedByItsSize) {
    constexpr std::size_t mib = 1 << 20;
    const auto repeat = [](std::string_view part, std::size_t times) {
        std::string text;
        text.reserve(part.size() * times);
        for (std::size_t i = 0; i < times; ++i) text += part;
        return text;
    };
    // nested(d) gives d opening brackets, then d closing ones: 2d bytes with no scalar. So
    // nested(10 000) is the 20 kB case.
    const auto nested = [&](std::size_t depth) { return repeat("[", depth) + repeat("]", depth); };
    std::string keys;
    // Appends ,"k0":[0],"k1":[0] and so on until the text reaches at least 1 MiB, so each key is
    // distinct and unknown to Poll.
    for (std::size_t i = 0; keys.size() < mib; ++i) keys += ",\"k" + std::to_string(i) + "\":[0]";
    struct Case {
        std::string label;
        std::string body;
        const char* want;  // "" when the answer is a Poll, else a part of the failure
    };
    // Each body is about 1 MiB. The 128-level case counts the top object and the x array as two
    // levels, so nested(126) reaches exactly 128; each repeat is 253 bytes. The long array holds
    // "ok", two nulls and mib / 3 = 349 525 empty objects, 349 528 elements in all.
    const Case cases[] = {
        {"20 kB deep under an unknown key", R"({"status":"ok","x":)" + nested(10'000) + "}",
         "the answer nests deeper than 128 levels"},
        {"1 MiB deep", nested(mib / 2), "the answer nests deeper than 128 levels"},
        {"128 levels, many times", R"({"status":"ok","x":[)" + repeat(nested(126) + ",", mib / 253) + "0]}", ""},
        {"wide under an unknown key", R"({"status":"ok","x":[)" + repeat("[{}],", mib / 5) + "0]}", ""},
        {"many unknown keys", R"({"status":"ok")" + keys + "}", ""},
        {"a record array far too long", R"(["ok",null,null)" + repeat(",{}", mib / 3) + "]",
         "invalid length 349528, expected struct Poll with 3 elements at $"},
        {"a map where a text belongs", R"({"status":{"a":[)" + repeat("[0],", mib / 4) + "0]}}",
         "invalid type: map, expected a string at $.status"},
        {"a long text", R"({"status":")" + std::string(mib, 'a') + "\"}", ""},
    };
    for (const auto& c : cases) {
        std::expected<Poll, std::string> got;
        // The body is built before peak_of starts, so only the reader's own allocations and the
        // result count toward the peak.
        const auto peak = peak_of([&] { got = read_poll(c.body); });
        EXPECT_LT(peak, 8 * mib) << c.label << ": " << peak << " bytes";
        // An empty want marks a case that must succeed.
        if (*c.want == '\0') {
            EXPECT_TRUE(got) << c.label << " -> " << got.error();
        } else {
            ASSERT_FALSE(got) << c.label;
            EXPECT_EQ(got.error(), c.want) << c.label;
        }
    }
}

TEST(AccountDevice, NameRule) {
    // Trailing white space is trimmed before a lowercase .local suffix is removed, however often
    // it repeats; .LOCAL and .localdomain stay. The Studio .local case shows that white space in
    // front of the suffix is kept. A name that ends up empty, is not UTF-8 or has no output at all
    // falls back to the default name.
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
    // device_name is not given an input here, so only a non-empty result is checked.
    EXPECT_FALSE(device_name().empty());
}

TEST(AccountDevice, AccountFromCopiesTheAnswerAndStampsTheCheck) {
    const Me me{{"Ada", "ada@example.org"}, {"w1", "Lab"}, "pro", true};
    using std::chrono::system_clock;
    // 1 700 000 000 999 ms gives checked_at 1 700 000 000: the stamp is in whole seconds, with the
    // milliseconds dropped.
    const auto now = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999));
    const auto account = account_from("tok", me, now);
    EXPECT_EQ(account, (varnello::config::Account{"tok", "Ada", "ada@example.org", "w1", "Lab", "pro", true, 1'700'000'000}));
    // A time before the epoch stamps 0 rather than a negative count.
    EXPECT_EQ(account_from("t", me, system_clock::time_point(-std::chrono::seconds(5))).checked_at, 0);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    // Without a time argument, account_from uses the present, so the stamp can be no earlier than
    // the moment read just before.
    EXPECT_GE(account_from("t", me).checked_at, before);
}

}  // namespace
