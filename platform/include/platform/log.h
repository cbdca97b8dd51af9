// The process's one logger: lines on standard error, each with a target (a module path
// such as "kv_player::camera") and a level. Which lines pass is decided by a filter
// text ("warn,kestrelvane_varnello=info,kv_player::camera=debug"): the
// directive with the longest target that is a `::`-prefix of the line's target wins,
// else the bare level.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

enum class Style { Auto, Always, Never };

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// A parsed filter text. Items are separated by commas; an item is a level,
// a target, or "target=level". Items that cannot be read are skipped.
class Filter {
public:
    static Filter parse(std::string_view spec);

    bool allows(std::string_view target, Level level) const;

private:
    Level default_level_ = Level::Error;
    std::vector<Directive> directives_;  // longest target first
};

std::optional<Level> parse_level(std::string_view text);
Style parse_style(const char* text);  // "always", "never", anything else (or null) Auto

// Installs the process's logger with this filter and colour style. Returns false, and
// changes nothing, when a logger is installed already.
bool install(std::string_view filter, Style style);

// Installs the logger from KV_LOG (default "info") and KV_LOG_STYLE.
bool install_from_env();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(target, Level::Debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(target, Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(target, Level::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(target, Level::Error, format, std::forward<Args>(args)...);
}

// For tests: while it lives, every line that passes the filter is also recorded here
// (and every line passes when no logger is installed).
struct Line {
    std::string target;
    Level level;
    std::string message;
};

class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Lines whose message contains `text`.
    std::size_t count(std::string_view text) const;
};

}  // namespace platform::log
