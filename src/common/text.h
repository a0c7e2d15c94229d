// Text helpers for UTF-8 strings: Unicode white space, simple case folding.
//
// "White space" is the Unicode White_Space property (ASCII blanks, NEL, NBSP, the
// Zs spaces, the line and paragraph separators). "Ignoring letter case" is
// Unicode simple case folding, so "ЖУК" equals "жук". Bytes that are not valid
// UTF-8 are kept as they are and never count as white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

bool IsUnicodeSpace(char32_t c);
// `s` without white space at both ends (a view into `s`).
std::string_view TrimSpace(std::string_view s);
// Empty after trimming white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }
// The simple case fold of one code point.
char32_t SimpleFold(char32_t c);
// `s` with every code point replaced by its simple case fold.
std::string FoldCase(std::string_view s);
// Whether `a` and `b` are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes one code point at `s[i]` and advances `i`. An invalid sequence yields
// 0xFFFD and advances by one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i);
void AppendUtf8(std::string& out, char32_t c);

}  // namespace common
