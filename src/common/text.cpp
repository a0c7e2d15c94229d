/*
 * Decodes and encodes UTF-8, and builds the white-space and case-folding helpers on top of that.
 * DecodeUtf8 turns one sequence into a code point; anything malformed gives U+FFFD and a one-byte
 * step. TrimSpace, FoldCase and EqualFold walk strings with it. They tell a bad byte from a
 * genuinely encoded U+FFFD by how far the index moved. SimpleFold maps ASCII letters directly and
 * looks every other code point up in a pair table.
 */
#include "common/text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace common {
namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

// SimpleFold binary-searches this table with lower_bound, so the pairs must be sorted by `from` in
// ascending order.
constexpr FoldPair kFoldTable[] = {
#include "common/casefold_table.inc"
};

// Also a valid code point, so callers check the step length as well, never this value alone.
constexpr char32_t kInvalid = 0xFFFD;

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The remaining white-space code points form one contiguous range, which is checked here
      // instead of listed case by case.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  // A sequence cut short at the end of `s` is invalid and consumes only its lead byte.
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  // Each continuation byte must be 10xxxxxx and adds 6 bits. A wrong byte rejects only the lead
  // byte, so the next call starts at that wrong byte.
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    char32_t c = DecodeUtf8(s, next);
    // An invalid byte decodes to U+FFFD, which is not white space.
    if (!IsUnicodeSpace(c)) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t probe = start;
    char32_t c = DecodeUtf8(s, probe);
    // The decode must end exactly at `end`. A stray continuation byte, or a longer sequence, stops
    // the trim instead of being counted as space.
    if (probe != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

char32_t SimpleFold(char32_t c) {
  // ASCII needs no table: 'A' (0x41) + 32 gives 'a'; other ASCII is returned unchanged.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), c,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFoldTable) && it->from == c) return it->to;
  return c;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = DecodeUtf8(s, i);
    // Only a one-byte step from a byte at or above 0x80 marks a bad byte. An encoded U+FFFD
    // advances three bytes and is folded like any other code point.
    if (c == kInvalid && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      out += s[start];  // keep an invalid byte as it is
      continue;
    }
    AppendUtf8(out, SimpleFold(c));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t si = i;
    size_t sj = j;
    char32_t ca = DecodeUtf8(a, i);
    char32_t cb = DecodeUtf8(b, j);
    if (ca == kInvalid || cb == kInvalid) {
      // Invalid bytes only match the very same bytes.
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    // Equal code points skip both table lookups.
    if (ca != cb && SimpleFold(ca) != SimpleFold(cb)) return false;
  }
  // Both strings must run out together, so "ab" against "a" is false.
  return i == a.size() && j == b.size();
}

}  // namespace common
