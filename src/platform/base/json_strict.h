// The strict JSON reader for every file and argument the shell reads: one JSON text in UTF-8,
// nothing but white space after it, no byte-order mark, no comments, and a repeated object key
// refused unless the caller allows it at that place.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace platform {

// Object keys and array indices (in decimal) from the root down to an object; empty for the root.
using JsonPath = std::vector<std::string>;

enum class DuplicateKeys { kError, kLastWins };

struct StrictJsonOptions {
  // Decides what a repeated key does in the object at `object_path`, given the value read for
  // the key so far (a reader that checks every entry in turn can refuse a bad earlier one);
  // unset means every repeat is an error. With kLastWins the later value replaces the earlier
  // one in its first position.
  std::function<DuplicateKeys(const JsonPath& object_path, std::string_view key,
                              const Json& earlier)>
      duplicates;
  // A string value that is not valid UTF-8 (raw bytes that are not UTF-8, an escaped surrogate
  // without its partner) is an error unless this is set; then it is kept as an empty binary
  // value, which every reader of a string refuses, so that it fails only where a record reads it
  // and not in a value the record skips. Keys must always be valid UTF-8.
  bool mark_unreadable_strings = false;
  // Arrays and objects nested deeper than this are an error (0: no bound). Writing a value
  // recurses, so values from outside that are written again need a bound.
  size_t max_depth = 0;
  // More values than this (scalars, arrays and objects, wherever they stand; keys are not values)
  // are an error (0: no bound). A value takes tens of bytes, whatever its text's length: a text
  // from outside of many small values would take many times its own size.
  size_t max_values = 0;
};

// The policy of a reader that lets every repeated key replace the earlier value.
inline DuplicateKeys keep_last(const JsonPath&, std::string_view, const Json&) {
  return DuplicateKeys::kLastWins;
}

// Parses `text` as exactly one JSON value. Numbers and nesting have nlohmann's limits: integers
// beyond 64 bits become doubles, a number beyond the double range is an error, nesting is bounded
// only by memory unless `max_depth` says otherwise. The error text is for logs and tests, never for
// pages.
Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

}  // namespace platform
