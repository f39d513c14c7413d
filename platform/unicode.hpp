#pragma once
// Unicode character classes and case mappings (utf8proc underneath), for the
// places where text is compared or cleaned the way people read it.
#include <string>
#include <string_view>

namespace platform::unicode {

// White space: general category Zs or bidirectional class WS, B or S (tabs,
// line breaks, U+0085, U+2028 and the like).
bool is_space(char32_t c);
// Printable: every character but those of the categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp and Zs, the ASCII space excepted.
bool is_printable(char32_t c);
// A letter or number of any script (categories L*, Nd, Nl, No).
bool is_alnum(char32_t c);
// A decimal digit of any script (category Nd).
bool is_decimal_digit(char32_t c);

// Full Unicode case folding, for caseless comparison ("Straße" and "STRASSE"
// fold alike). Invalid UTF-8 stands as U+FFFD.
std::string casefold(std::string_view text);
// Lower case, one code point at a time.
std::string lower(std::string_view text);

}  // namespace platform::unicode
