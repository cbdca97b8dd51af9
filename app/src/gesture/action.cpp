/*
 * Renders an action as its debug text. A visitor with one overload per variant alternative builds
 * the text, and the MoveTo coordinates go through a helper that prints a double in shortest fixed
 * form.
 */
#include "gesture/action.h"

#include <charconv>
#include <cmath>

namespace varnello::gesture {

namespace {

// Shortest text that reads back to the same value, always with a decimal point.
std::string float_text(double v) {
    // NaN and the infinities are handled before to_chars, so their text never gets the ".0" suffix
    // below.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::array<char, 400> buffer;  // the longest fixed form of a double is below 330 characters
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
    // If to_chars fails, the end is replaced by the buffer start and the text is empty.
    std::string text(buffer.data(), error == std::errc{} ? end : buffer.data());
    // A whole value such as 1 prints as "1" and becomes "1.0"; 0.25 is left as it is.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

struct Text {
    std::string operator()(const MoveTo& m) const {
        return fmt::format("MoveTo {{ x: {}, y: {} }}", float_text(m.x), float_text(m.y));
    }
    std::string operator()(const Click&) const { return "Click"; }
    std::string operator()(const RightClick&) const { return "RightClick"; }
    std::string operator()(const SwitchOpen&) const { return "SwitchOpen"; }
    std::string operator()(const SwitchStep& s) const { return fmt::format("SwitchStep({})", s.n); }
    std::string operator()(const SwitchPick&) const { return "SwitchPick"; }
    std::string operator()(const SwitchCancel&) const { return "SwitchCancel"; }
    std::string operator()(const Next&) const { return "Next"; }
    std::string operator()(const Prev&) const { return "Prev"; }
};

}  // namespace

// std::visit calls the Text overload that matches the alternative the variant holds.
std::string to_string(const Action& action) { return std::visit(Text{}, action); }

}  // namespace varnello::gesture
