/*
 * Writes and reads the flat string-member JSON objects: JSONQuote escapes each key and value that
 * WriteFlatJSON lays out, and ReadFlatJSON parses with nlohmann's ordered_json so members come
 * back in document order.
 */
#include "common/flat_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace common {

std::string JSONQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = DecodeUtf8(text, i);
    // A single consumed byte of 0x80 or above that decodes to U+FFFD is invalid input, so it is
    // escaped rather than copied; a real U+FFFD in the text takes three bytes and is copied as is.
    if (c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string WriteFlatJSON(const std::vector<std::pair<std::string, std::string>>& members) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (size_t k = 0; k < members.size(); ++k) {
    out += "  ";
    out += JSONQuote(members[k].first);
    out += ": ";
    out += JSONQuote(members[k].second);
    // A comma follows every member but the last, so two members give exactly one comma.
    if (k + 1 < members.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

Result<std::vector<FlatMember>> ReadFlatJSON(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const std::exception& ex) {
    return Error::New(fmt::format("invalid JSON: {}", ex.what()));
  }
  std::vector<FlatMember> out;
  // The literal null yields no members, not an error.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error::New(fmt::format("invalid JSON: expected an object, got {}", doc.type_name()));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    FlatMember m;
    m.key = it.key();
    if (it->is_string()) {
      m.value = it->get<std::string>();
    } else {
      m.isNull = it->is_null();
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace common
