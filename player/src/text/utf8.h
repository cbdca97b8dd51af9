// UTF-8 decoding shared by the library's text handling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv_player::text {

// The length of the valid UTF-8 sequence at the start of `text` (0 when there is
// none: a stray byte, a cut sequence, an overlong form, a surrogate or a value past
// U+10FFFF), with its code point in `cp`.
std::size_t utf8_sequence(std::string_view text, char32_t& cp);

bool valid_utf8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kv_player::text
