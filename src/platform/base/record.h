// Records read from JSON in either of their two forms: an object with named keys (unknown keys
// skipped, missing keys default or required) or an array holding the fields in declaration order
// (a shorter array leaves the later fields at their defaults, a longer one is refused). Repeated
// keys never reach here: the strict reader refuses them.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace platform {

// One field: its key, whether it must be present, and how its value is stored into the record
// being read (the reader captures the target field). A reader fails with a detail text such as
// invalid_type_detail gives.
struct RecordField {
  using Reader = std::function<Result<void>(const Json& value)>;

  std::string_view key;
  bool required = false;
  Reader read;
};

// Reads `value` field by field in declaration order. `name` is the record's type name used in the
// detail texts ("invalid type: null, expected struct Filter", "missing field `name`",
// "invalid length 1, expected struct Filter with 2 elements").
Result<void> read_record(const Json& value, std::string_view name,
                         std::initializer_list<RecordField> fields);

// Readers for the common field types.
RecordField::Reader field_string(std::string& out);
RecordField::Reader field_bool(bool& out);
// null gives none.
RecordField::Reader field_opt_bool(std::optional<bool>& out);
RecordField::Reader field_opt_string(std::optional<std::string>& out);
RecordField::Reader field_strings(std::vector<std::string>& out);

}  // namespace platform
