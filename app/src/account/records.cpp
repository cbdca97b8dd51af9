#include "account/records.h"

#include "platform/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace varnello::account {
namespace {

using json = nlohmann::json;
using Error = std::optional<std::string>;

// An answer nested deeper than this fails as a whole. The records read four levels; the
// rest is room for values under keys that no record knows.
constexpr std::size_t max_depth = 128;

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

// A place in the body, written for a failure as a path: "$" is the whole value,
// "$.me.user" a member, "$[2]" an element. Each place points at its parent on the
// decoder's stack, so the text is only made when something fails.
struct Place {
    const Place* parent = nullptr;
    std::string_view key;  // a member's key (a record's own name: always a plain word)
    std::size_t index = 0;  // an element's index, when `key` is empty

    std::string text() const {
        if (parent == nullptr) return "$";
        return key.empty() ? fmt::format("{}[{}]", parent->text(), index) : fmt::format("{}.{}", parent->text(), key);
    }
};

// What a failure text quotes of the body: its first 200 characters.
constexpr std::size_t quoted_chars = 200;

// The syntax failure of a NUL byte at `at`, placed as the parser places its own: lines
// counted from 1, columns in bytes from 1.
std::string nul_byte_at(std::string_view text, std::size_t at) {
    const auto before = text.substr(0, at);
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? at + 1 : at - line_start;
    return fmt::format("parse error at line {}, column {}: syntax error - unexpected NUL byte",
                       std::ranges::count(before, '\n') + 1, column);
}

std::string invalid_type(const json& v, std::string_view expected, const Place& at) {
    return fmt::format("invalid type: {}, expected {} at {}", describe(v), expected, at.text());
}

// What a record reads of a value: its members in array order, each with what is read of
// the member's value (none: the value itself, whatever its type).
struct Shape {
    std::vector<std::pair<std::string_view, const Shape*>> members;
};

// What the reader saw that the kept value does not show.
struct Notes {
    std::set<std::pair<const json::object_t*, std::string>> repeated;  // known keys that an object repeats
    std::map<const json::array_t*, std::size_t> lengths;                // arrays kept only up to their last member

    bool repeats(const json& object, std::string_view key) const {
        return repeated.contains({&object.get_ref<const json::object_t&>(), std::string(key)});
    }
    std::size_t length(const json& array) const {
        const auto cut = lengths.find(&array.get_ref<const json::array_t&>());
        return cut == lengths.end() ? array.size() : cut->second;
    }
};

// Reads a body as JSON events and keeps only what a record of the given shape reads:
// the members it knows (once), array elements up to its last member, and of any other
// value its type. The rest is checked for syntax and dropped at once, so an answer of
// any size and shape takes memory for little more than the parts a record uses.
class Reader {
public:
    explicit Reader(const Shape& shape) : shape_(shape) {}

    json& value() { return root_; }
    const Notes& notes() const { return notes_; }
    const std::string& error() const { return error_; }
    // The bytes the parser had read when it failed on the syntax, the failing one included.
    std::size_t failed_at() const { return failed_at_; }

    // The event interface of the JSON parser; false stops it.
    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(json::number_integer_t v) { return scalar(v); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
    bool number_float(json::number_float_t v, const std::string&) { return scalar(v); }
    bool string(std::string& v) { return scalar(std::move(v)); }
    bool binary(json::binary_t&) { return scalar(nullptr); }  // never in JSON text
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& key) {
        auto& top = open_.back();
        top.keep_next = false;
        if (top.value == nullptr || top.shape == nullptr) return true;
        const auto& members = top.shape->members;
        const auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (member == members.end()) return true;  // unknown: skipped with its value
        auto& object = top.value->get_ref<json::object_t&>();
        if (object.contains(key)) {  // a failure of the record: its second value is not needed
            notes_.repeated.emplace(&object, key);
            return true;
        }
        top.keep_next = true;
        top.next = member->second;
        top.key = key;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." without the tag.
        if (const auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos) {
            what.erase(0, tag + 2);
        }
        // The parser quotes the token it stopped in: "; last read: '…'" is dropped, since
        // the body may hold a secret, and of a number too large ("number overflow parsing
        // '…'") only the start is kept.
        constexpr std::string_view last_read = "; last read: ";
        const std::string quoted = fmt::format("'{}'", token);
        if (const auto at = what.find(fmt::format("{}{}", last_read, quoted)); at != std::string::npos) {
            what.erase(at, last_read.size() + quoted.size());
        } else if (const auto number = what.find(quoted); number != std::string::npos) {
            what.replace(number, quoted.size(), fmt::format("'{}'", platform::text::excerpt(token, quoted_chars)));
        }
        error_ = std::move(what);
        failed_at_ = position;
        return false;
    }

private:
    struct Open {
        // The container as kept, or null while it is skipped. It stays in place while it
        // is open: its parent takes nothing else meanwhile.
        json* value;
        const Shape* shape;           // what is read of its content; null: nothing
        std::size_t count = 0;        // elements seen (kept arrays)
        bool keep_next = false;       // objects: whether the value of the current key is kept,
        const Shape* next = nullptr;  // what is read of it,
        std::string key;              // and its key
    };

    // Whether the value that starts now is kept, and what is read of it.
    std::pair<bool, const Shape*> slot() {
        if (open_.empty()) return {true, &shape_};
        auto& top = open_.back();
        if (top.value == nullptr || top.shape == nullptr) return {false, nullptr};
        if (top.value->is_object()) return {top.keep_next, top.next};
        const auto index = top.count++;
        if (index >= top.shape->members.size()) return {false, nullptr};
        return {true, top.shape->members[index].second};
    }

    json* keep(json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        auto& top = open_.back();
        if (top.value->is_array()) {
            auto& array = top.value->get_ref<json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        return &(top.value->get_ref<json::object_t&>()[std::move(top.key)] = std::move(value));
    }

    template <class V>
    bool scalar(V&& v) {
        if (slot().first) keep(json(std::forward<V>(v)));
        return true;
    }

    bool open(json::value_t type) {
        if (open_.size() == max_depth) {
            error_ = fmt::format("the answer nests deeper than {} levels", max_depth);
            return false;
        }
        const auto [kept, shape] = slot();
        json* value = kept ? keep(json(type)) : nullptr;
        open_.push_back({value, kept ? shape : nullptr});
        return true;
    }

    bool close() {
        const auto& top = open_.back();
        if (top.value != nullptr && top.shape != nullptr && top.value->is_array() && top.count > top.value->size()) {
            notes_.lengths.emplace(&top.value->get_ref<const json::array_t&>(), top.count);
        }
        open_.pop_back();
        return true;
    }

    const Shape& shape_;
    json root_;
    Notes notes_;
    std::vector<Open> open_;
    std::string error_;
    std::size_t failed_at_ = 0;
};

template <class R>
struct Schema;

class Decoder {
public:
    explicit Decoder(const Notes& notes) : notes_(notes) {}

    Error decode(const json& v, const Place& at, std::string& out) const {
        if (!v.is_string()) return invalid_type(v, "a string", at);
        out = v.get<std::string>();
        return {};
    }

    Error decode(const json& v, const Place& at, bool& out) const {
        if (!v.is_boolean()) return invalid_type(v, "a boolean", at);
        out = v.get<bool>();
        return {};
    }

    Error decode(const json& v, const Place& at, std::uint64_t& out) const {
        if (v.is_number_unsigned()) {
            out = v.get<std::uint64_t>();
            return {};
        }
        if (v.is_number_integer()) {  // negative ("-0" aside)
            if (v.get<std::int64_t>() == 0) {
                out = 0;
                return {};
            }
            return fmt::format("invalid value: {}, expected u64 at {}", describe(v), at.text());
        }
        return invalid_type(v, "u64", at);
    }

    template <class T>
    Error decode(const json& v, const Place& at, std::optional<T>& out) const {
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
    Error decode(const json& v, const Place& at, R& out) const {
        const auto& fields = Schema<R>::fields;
        R record{};
        if (v.is_object()) {
            for (const auto& f : fields) {
                if (notes_.repeats(v, f.key)) return fmt::format("duplicate field `{}` at {}", f.key, at.text());
                if (const auto it = v.find(f.key); it != v.end()) {
                    if (auto error = f.read(*this, *it, Place{&at, f.key}, record)) return error;
                } else if (f.required) {
                    return fmt::format("missing field `{}` at {}", f.key, at.text());
                }
            }
        } else if (v.is_array()) {
            const auto length = notes_.length(v);
            const auto too_short_or_long = [&] {
                return fmt::format("invalid length {}, expected struct {} with {} elements at {}", length,
                                   Schema<R>::name, fields.size(), at.text());
            };
            if (length > fields.size()) return too_short_or_long();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i < length) {
                    if (auto error = fields[i].read(*this, v[i], Place{&at, {}, i}, record)) return error;
                } else if (fields[i].required) {
                    return too_short_or_long();
                }
            }
        } else {
            return invalid_type(v, fmt::format("struct {}", Schema<R>::name), at);
        }
        out = std::move(record);
        return {};
    }

private:
    const Notes& notes_;
};

template <class T>
concept Record = requires { Schema<T>::name; };

template <class R>
const Shape& shape_of();

// A member's record type, also inside an optional.
template <class T>
struct Unwrapped {
    using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

template <class R>
struct Field {
    std::string_view key;
    bool required;
    Error (*read)(const Decoder&, const json&, const Place&, R&);
    const Shape& (*inner)();
};

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
    using Record = R;
    using Type = T;
};

template <auto Member>
constexpr Field<typename MemberOf<Member>::Record> field(std::string_view key, bool required) {
    using R = typename MemberOf<Member>::Record;
    using Inner = typename Unwrapped<typename MemberOf<Member>::Type>::type;
    const Shape& (*inner)() = nullptr;  // a plain value: read as it stands
    if constexpr (Record<Inner>) inner = &shape_of<Inner>;
    return {key, required,
            [](const Decoder& d, const json& v, const Place& at, R& r) { return d.decode(v, at, r.*Member); }, inner};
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
const Shape& shape_of() {
    static const Shape shape = [] {
        Shape made;
        for (const auto& f : Schema<R>::fields) made.members.emplace_back(f.key, f.inner ? &f.inner() : nullptr);
        return made;
    }();
    return shape;
}

template <class R>
std::expected<R, std::string> read(std::string_view text) {
    Reader reader(shape_of<R>());
    // Strict: anything but white space after the value is a syntax error. The parser takes
    // a NUL byte for the end of the text; here it is a syntax error wherever it stands,
    // unless the parser failed before it.
    const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
    if (const auto nul = text.find('\0'); nul != std::string_view::npos && (parsed || reader.failed_at() > nul)) {
        return std::unexpected(nul_byte_at(text, nul));
    }
    if (!parsed) return std::unexpected(reader.error().empty() ? std::string("not a JSON value") : reader.error());
    R record{};
    if (auto error = Decoder(reader.notes()).decode(reader.value(), Place{}, record)) {
        return std::unexpected(std::move(*error));
    }
    return record;
}

}  // namespace

std::expected<Started, std::string> read_started(std::string_view body) { return read<Started>(body); }
std::expected<Poll, std::string> read_poll(std::string_view body) { return read<Poll>(body); }
std::expected<Me, std::string> read_me(std::string_view body) { return read<Me>(body); }
std::expected<Who, std::string> read_who(std::string_view body) { return read<Who>(body); }
std::expected<Ws, std::string> read_ws(std::string_view body) { return read<Ws>(body); }

}  // namespace varnello::account
