#include "account/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <vector>

namespace varnello::account {
namespace {

using json = nlohmann::json;
using Error = std::optional<std::string>;

// Places are paths into the body: "$" is the whole value, "$.me.user" a member,
// "$[2]" an element; keys that are not plain words are quoted ("$[\"a.b\"]"), so that
// every place names one spot.
std::string member_path(const std::string& at, const std::string& key) {
    const bool word = !key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
    return word ? at + "." + key : at + "[" + json(key).dump(-1, ' ', false, json::error_handler_t::replace) + "]";
}

std::string element_path(const std::string& at, std::size_t index) { return fmt::format("{}[{}]", at, index); }

// What a value is, for a failure text. Texts are not quoted: an answer's strings may
// hold secrets.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return "a string";
        case json::value_t::object: return "map";
        case json::value_t::array: return "sequence";
        default: return "a value";
    }
}

std::string invalid_type(const json& v, std::string_view expected, const std::string& at) {
    return fmt::format("invalid type: {}, expected {} at {}", describe(v), expected, at);
}

// One body: its value, and the places of every key that an object repeats.
struct Body {
    json value;
    std::set<std::string> repeated;
};

std::expected<Body, std::string> parse(std::string_view text) {
    struct Frame {
        std::string path;
        bool array;
        std::size_t next = 0;  // index of the next element
        std::string key;       // the member being read
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;
    Body body;
    const auto child_path = [&]() -> std::string {
        if (frames.empty()) return "$";
        auto& parent = frames.back();
        return parent.array ? element_path(parent.path, parent.next++) : member_path(parent.path, parent.key);
    };
    const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                frames.push_back({child_path(), event == json::parse_event_t::array_start, 0, {}, {}});
                break;
            case json::parse_event_t::key: {
                auto& frame = frames.back();
                frame.key = parsed.get<std::string>();
                if (!frame.keys.insert(frame.key).second) body.repeated.insert(member_path(frame.path, frame.key));
                break;
            }
            case json::parse_event_t::value:
                if (!frames.empty() && frames.back().array) ++frames.back().next;
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                frames.pop_back();
                break;
        }
        return true;
    };
    try {
        // Strict: anything but white space after the value is a syntax error.
        body.value = json::parse(text.begin(), text.end(), note);
    } catch (const json::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." without the tag.
        if (const auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos) {
            what.erase(0, tag + 2);
        }
        // "; last read: '…'" quotes the body, which may hold a secret.
        constexpr std::string_view quote = "; last read: '";
        if (const auto from = what.find(quote); from != std::string::npos) {
            const auto to = what.find("'; ", from + quote.size());
            what.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
        }
        return std::unexpected(what);
    }
    return body;
}

// Each record's name in failure texts and its members in array order.
template <class R>
struct Schema;

class Decoder {
public:
    explicit Decoder(const std::set<std::string>& repeated) : repeated_(repeated) {}

    Error decode(const json& v, const std::string& at, std::string& out) const {
        if (!v.is_string()) return invalid_type(v, "a string", at);
        out = v.get<std::string>();
        return {};
    }

    Error decode(const json& v, const std::string& at, bool& out) const {
        if (!v.is_boolean()) return invalid_type(v, "a boolean", at);
        out = v.get<bool>();
        return {};
    }

    Error decode(const json& v, const std::string& at, std::uint64_t& out) const {
        if (v.is_number_unsigned()) {
            out = v.get<std::uint64_t>();
            return {};
        }
        if (v.is_number_integer()) {  // negative ("-0" aside)
            if (v.get<std::int64_t>() == 0) {
                out = 0;
                return {};
            }
            return fmt::format("invalid value: {}, expected u64 at {}", describe(v), at);
        }
        return invalid_type(v, "u64", at);
    }

    template <class T>
    Error decode(const json& v, const std::string& at, std::optional<T>& out) const {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T inner{};
        if (auto error = decode(v, at, inner)) return error;
        out = std::move(inner);
        return {};
    }

    template <class R>
    Error decode(const json& v, const std::string& at, R& out) const {
        const auto& fields = Schema<R>::fields;
        const auto expected = fmt::format("struct {}", Schema<R>::name);
        R record{};
        if (v.is_object()) {
            for (const auto& f : fields) {
                const std::string key(f.key);
                const auto place = member_path(at, key);
                if (repeated_.contains(place)) return fmt::format("duplicate field `{}` at {}", key, at);
                if (const auto it = v.find(key); it != v.end()) {
                    if (auto error = f.read(*this, *it, place, record)) return error;
                } else if (f.required) {
                    return fmt::format("missing field `{}` at {}", key, at);
                }
            }
        } else if (v.is_array()) {
            const auto with = fmt::format("{} with {} elements", expected, fields.size());
            if (v.size() > fields.size()) return fmt::format("invalid length {}, expected {} at {}", v.size(), with, at);
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i < v.size()) {
                    if (auto error = fields[i].read(*this, v[i], element_path(at, i), record)) return error;
                } else if (fields[i].required) {
                    return fmt::format("invalid length {}, expected {} at {}", v.size(), with, at);
                }
            }
        } else {
            return invalid_type(v, expected, at);
        }
        out = std::move(record);
        return {};
    }

private:
    const std::set<std::string>& repeated_;
};

template <class R>
struct Field {
    std::string_view key;
    bool required;
    Error (*read)(const Decoder&, const json&, const std::string&, R&);
};

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
    using Record = R;
};

template <auto Member>
constexpr Field<typename MemberOf<Member>::Record> field(std::string_view key, bool required) {
    using R = typename MemberOf<Member>::Record;
    return {key, required, [](const Decoder& d, const json& v, const std::string& at, R& r) {
                return d.decode(v, at, r.*Member);
            }};
}

template <>
struct Schema<Who> {
    static constexpr std::string_view name = "Who";
    static constexpr std::array fields{field<&Who::name>("name", false), field<&Who::email>("email", false)};
};

template <>
struct Schema<Ws> {
    static constexpr std::string_view name = "Ws";
    static constexpr std::array fields{field<&Ws::id>("id", true), field<&Ws::name>("name", false)};
};

template <>
struct Schema<Me> {
    static constexpr std::string_view name = "Me";
    static constexpr std::array fields{field<&Me::user>("user", true), field<&Me::workspace>("workspace", true),
                                       field<&Me::plan>("plan", false), field<&Me::varnello>("varnello", false)};
};

template <>
struct Schema<Started> {
    static constexpr std::string_view name = "Started";
    static constexpr std::array fields{
        field<&Started::code>("code", true),           field<&Started::poll_secret>("poll_secret", true),
        field<&Started::verify_path>("verify_path", true), field<&Started::expires_in>("expires_in", false),
        field<&Started::interval>("interval", false)};
};

template <>
struct Schema<Poll> {
    static constexpr std::string_view name = "Poll";
    static constexpr std::array fields{field<&Poll::status>("status", true), field<&Poll::token>("token", false),
                                       field<&Poll::me>("me", false)};
};

template <class R>
std::expected<R, std::string> read(std::string_view text) {
    auto body = parse(text);
    if (!body) return std::unexpected(std::move(body.error()));
    R record{};
    if (auto error = Decoder(body->repeated).decode(body->value, "$", record)) return std::unexpected(std::move(*error));
    return record;
}

}  // namespace

std::expected<Started, std::string> read_started(std::string_view body) { return read<Started>(body); }
std::expected<Poll, std::string> read_poll(std::string_view body) { return read<Poll>(body); }
std::expected<Me, std::string> read_me(std::string_view body) { return read<Me>(body); }
std::expected<Who, std::string> read_who(std::string_view body) { return read<Who>(body); }
std::expected<Ws, std::string> read_ws(std::string_view body) { return read<Ws>(body); }

}  // namespace varnello::account
