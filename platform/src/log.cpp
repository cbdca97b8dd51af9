#include "platform/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::log {
namespace {

constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// "kv_player::camera" covers "kv_player::camera" and "kv_player::camera::x",
// not "kv_player::cameras".
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Writes the level as "INFO ", "WARN " …, padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO "; break;
            case spdlog::level::warn: name = "WARN "; break;
            case spdlog::level::err:
            case spdlog::level::critical: name = "ERROR"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

struct Installed {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
};

std::atomic<const Installed*> installed{nullptr};

std::mutex capture_mutex;
std::vector<Line>* capture_lines = nullptr;
std::atomic<bool> capturing{false};

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(trim(text));
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "warning") lower = "warn";
    for (std::size_t i = 0; i < std::size(level_names); ++i) {
        std::string name(level_names[i]);
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == name) return static_cast<Level>(i);
    }
    return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
    Filter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const auto item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;

        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.default_level_ = *level;
            } else {
                filter.directives_.push_back({std::string(item), Level::Trace});
            }
            continue;
        }
        const auto target = trim(item.substr(0, eq));
        const auto level = parse_level(item.substr(eq + 1));
        if (target.empty() || !level) continue;
        filter.directives_.push_back({std::string(target), *level});
    }
    // Longest target first; among equal targets the later item wins.
    std::ranges::reverse(filter.directives_);
    std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                             [](const Directive& d) { return d.target.size(); });
    return filter;
}

bool Filter::allows(std::string_view target, Level level) const {
    if (level == Level::Off) return false;
    for (const auto& directive : directives_) {
        if (covers(directive.target, target)) return level >= directive.level;
    }
    return level >= default_level_;
}

Style parse_style(const char* text) {
    if (text == nullptr) return Style::Auto;
    const std::string_view value(text);
    if (value == "always") return Style::Always;
    if (value == "never") return Style::Never;
    return Style::Auto;
}

bool install(std::string_view filter, Style style) {
    static std::mutex install_mutex;
    const std::lock_guard lock(install_mutex);
    if (installed.load() != nullptr) return false;

    const auto mode = style == Style::Always  ? spdlog::color_mode::always
                      : style == Style::Never ? spdlog::color_mode::never
                                              : spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("kestrelvane_varnello", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);

    // Installed once and kept for the life of the process: lines may be written from
    // any thread at any time, also while the process ends.
    installed.store(new Installed{Filter::parse(filter), std::move(logger)});
    return true;
}

bool install_from_env() {
    const char* filter = std::getenv("KV_LOG");
    return install(filter != nullptr ? filter : "info", parse_style(std::getenv("KV_LOG_STYLE")));
}

bool enabled(std::string_view target, Level level) {
    if (capturing.load(std::memory_order_relaxed)) return true;
    const auto* logger = installed.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter.allows(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    const auto* logger = installed.load(std::memory_order_acquire);
    const bool passes = logger != nullptr && logger->filter.allows(target, level);
    if (passes) logger->logger->log(to_spdlog(level), "{}] {}", target, message);

    if (capturing.load(std::memory_order_relaxed) && (passes || logger == nullptr)) {
        const std::lock_guard lock(capture_mutex);
        if (capture_lines != nullptr) capture_lines->push_back({std::string(target), level, std::string(message)});
    }
}

Capture::Capture() {
    const std::lock_guard lock(capture_mutex);
    capture_lines = new std::vector<Line>();
    capturing.store(true);
}

Capture::~Capture() {
    const std::lock_guard lock(capture_mutex);
    capturing.store(false);
    delete capture_lines;
    capture_lines = nullptr;
}

std::vector<Line> Capture::lines() const {
    const std::lock_guard lock(capture_mutex);
    return capture_lines != nullptr ? *capture_lines : std::vector<Line>{};
}

std::size_t Capture::count(std::string_view text) const {
    const std::lock_guard lock(capture_mutex);
    if (capture_lines == nullptr) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(
        *capture_lines, [&](const Line& line) { return line.message.find(text) != std::string::npos; }));
}

}  // namespace platform::log
