// The launcher's own small JSON files (settings, client marker, runtime record):
// one flat object of string members, written in one exact layout and read with
// keys matched ignoring letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

// A JSON string literal with standard escaping, plus "<", ">" and "&" written as
// \u003c, \u003e, \u0026 and U+2028/U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string JSONQuote(std::string_view text);

// "{\n  \"key\": \"value\",\n  ...\n}" with members in the given order and no line
// break after the closing brace. No members gives "{}".
std::string WriteFlatJSON(const std::vector<std::pair<std::string, std::string>>& members);

// One member as read: `value` is empty when the JSON value is null; `isString`
// tells whether it was a string (null counts as not a string).
struct FlatMember {
  std::string key;
  std::optional<std::string> value;  // set only for string values
  bool isNull = false;
};

// Reads one JSON object (or the literal null: no members) into its members, in
// document order. Nested values are kept as not-a-string members. Anything that
// is not one JSON object is an error.
Result<std::vector<FlatMember>> ReadFlatJSON(std::string_view text);

}  // namespace common
