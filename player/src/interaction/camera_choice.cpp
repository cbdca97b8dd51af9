/*
 * Picks a camera from a list of (id, name) pairs: an exact id match first, then an exact match of
 * normalised names, then a name containing the other. normalize decodes UTF-8, trims, lowercases
 * through a Unicode-aware locale, drops a trailing parenthesised pair of four-digit hex groups,
 * trims again and re-encodes; a name left empty normalises to nothing. Where several cameras match
 * at one step, the first in the list wins.
 */
#include "kv_player/interaction/camera_choice.h"

#include "platform/text.h"

#include <clocale>
#include <cwctype>
#include <wctype.h>
#include <locale.h>

namespace kv_player::interaction {
namespace {

// Case mapping of the whole of Unicode, whatever the process's locale.
locale_t unicode_locale() {
    // Built once; falls back to the C locale when newlocale cannot make C.UTF-8.
    static const locale_t locale = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for itself.
std::u32string decode(std::string_view text) {
    std::u32string out;
    char32_t cp;
    while (!text.empty()) {
        const auto len = platform::text::utf8_sequence(text, cp);
        // Example: a lone 0xFF byte becomes U+00FF, which encode later writes back as two bytes.
        out += len == 0 ? static_cast<char32_t>(static_cast<unsigned char>(text[0])) : cp;
        text.remove_prefix(len == 0 ? 1 : len);
    }
    return out;
}

// Writes each code point in the shortest UTF-8 form for its range: one byte below 0x80, two below
// 0x800, three below 0x10000, four otherwise.
std::string encode(std::u32string_view text) {
    std::string out;
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && platform::text::is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && platform::text::is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "(1a2b:3c4d)": four hexadecimal digits, a colon, four more.
bool usb_pair(std::u32string_view inner) {
    if (inner.size() != 9 || inner[4] != U':') return false;
    for (std::size_t i = 0; i < 9; ++i) {
        if (i != 4 && !is_hex(inner[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> CameraChoice::normalize(std::string_view name) {
    std::u32string text(trim(decode(name)));
    for (auto& c : text) c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicode_locale()));
    if (!text.empty() && text.back() == U')') {
        if (const auto open = text.rfind(U'('); open != std::u32string::npos) {
            // inner runs between the last '(' and the final ')'. Example: "hd cam (1a2b:3c4d)"
            // gives "1a2b:3c4d" and is cut to "hd cam ", which the second trim tidies.
            const std::u32string_view inner(text.data() + open + 1, text.size() - open - 2);
            // The first ":" splits it; 4 + 4 hexadecimal digits means exactly this shape.
            if (usb_pair(inner)) text.resize(open);
        }
    }
    const auto result = trim(text);
    if (result.empty()) return std::nullopt;
    return encode(result);
}

// One normalised name per camera, in list order; names that normalise to nothing stay empty
// optionals and match nothing.
std::vector<std::optional<std::string>> normalized_names(
    const std::vector<std::pair<std::string, std::string>>& cameras) {
    std::vector<std::optional<std::string>> names;
    names.reserve(cameras.size());
    for (const auto& [id, name] : cameras) names.push_back(CameraChoice::normalize(name));
    return names;
}

std::optional<std::size_t> CameraChoice::pick(const std::vector<std::pair<std::string, std::string>>& cameras) const {
    // An id match wins over any name.
    if (id) {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i].first == *id) return i;
        }
    }
    if (!name) return std::nullopt;
    const auto wanted = normalize(*name);
    if (!wanted) return std::nullopt;
    const auto names = normalized_names(cameras);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == wanted) return i;
    }
    // Sizes count UTF-8 bytes: a wanted name under 3 bytes, such as "hd", must match exactly, and
    // candidates need more than 2 bytes for the substring step.
    if (wanted->size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& n = names[i];
        if (n && n->size() > 2 && (n->find(*wanted) != std::string::npos || wanted->find(*n) != std::string::npos)) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace kv_player::interaction
