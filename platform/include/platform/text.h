// UTF-8 text: decoding, checking, and Unicode white space. Shared by every layer that
// reads text from outside (environment variables, program output, server answers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The length of the valid UTF-8 sequence at the start of `text` (0 when there is
// none: a stray byte, a cut sequence, an overlong form, a surrogate or a value past
// U+10FFFF), with its code point in `cp`.
std::size_t utf8_sequence(std::string_view text, char32_t& cp);

bool valid_utf8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Unicode's White_Space property.
bool is_space(char32_t c);

// Removes Unicode white space from both ends of a UTF-8 text.
std::string_view trim(std::string_view text);

// The first `count` code points of a UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// What a failure text or a log line quotes of a text from outside (a server's answer, a
// file): its first `count` characters, "…" marking a cut.
std::string excerpt(std::string_view text, std::size_t count);

}  // namespace platform::text
