/*
 * Decodes UTF-8 one code point at a time with utf8_sequence and builds validation, lossy repair,
 * Unicode whitespace trimming and code-point truncation on it. utf8_sequence returns 0 for a
 * malformed, truncated, overlong, surrogate or out-of-range sequence, and each caller treats 0 as
 * the place to stop or to substitute.
 */
#include "platform/text.h"

namespace platform::text {

std::size_t utf8_sequence(std::string_view text, char32_t& cp) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    // The lead byte sets the length: 0xE2 >> 4 is 0xE, so 3 bytes; a continuation byte (10xxxxxx)
    // or 0xF8 and above gives 0.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > text.size()) return 0;
    // The mask 0x7F >> len keeps the lead byte's payload bits: for len 3, 0x0F.
    cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    // Indexed by length, the smallest code point each length may encode, so C0 80 (decoding to 0)
    // is refused as overlong.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view text) {
    char32_t cp;
    while (!text.empty()) {
        const auto len = utf8_sequence(text, cp);
        if (len == 0) return false;
        text.remove_prefix(len);
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    while (!text.empty()) {
        const auto len = utf8_sequence(text, cp);
        if (len == 0) {
            // Skipping a single byte yields one U+FFFD for each byte that does not start a valid
            // sequence.
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        }
    }
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    char32_t cp;
    while (!text.empty()) {
        const auto len = utf8_sequence(text, cp);
        if (len == 0 || !is_space(cp)) break;
        text.remove_prefix(len);
    }
    // From the back: step over continuation bytes to the start of the last code point.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto len = utf8_sequence(text.substr(start), cp);
        // The check start + len != size refuses a final code point whose continuation bytes do not
        // end exactly at the end.
        if (len == 0 || start + len != text.size() || !is_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t bytes = 0;
    for (std::size_t seen = 0; bytes < text.size(); ++bytes) {
        // Lead bytes are counted, and the loop stops at the lead of character count+1: "héllo"
        // with count 2 gives "hé", 3 bytes.
        if ((static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80 && seen++ == count) break;
    }
    return text.substr(0, bytes);
}

std::string excerpt(std::string_view text, std::size_t count) {
    const auto start = first_chars(text, count);
    return start.size() == text.size() ? std::string(text) : std::string(start) + "…";
}

}  // namespace platform::text
