/*
 * Reads a JSON record into caller-owned variables through RecordField readers. The record may be
 * an object keyed by field name or a positional array. Each reader is a lambda holding a reference
 * to its target, so the target must outlive the reader. A read that fails partway can leave
 * earlier fields already written.
 */
#include "platform/base/record.h"

#include "platform/base/args.h"

namespace platform {

Result<void> read_record(const Json& value, std::string_view name,
                         std::initializer_list<RecordField> fields) {
  const std::string type = "struct " + std::string(name);
  if (value.is_object()) {
    // seen[i] marks field i, in declaration order, as present, and the required check below
    // depends on it. Keys that match no field are skipped without error.
    std::vector<bool> seen(fields.size(), false);
    // Members in their order in the text, so the first wrong one is the one reported.
    for (auto it = value.begin(); it != value.end(); ++it) {
      size_t i = 0;
      for (const RecordField& f : fields) {
        if (f.key == it.key()) {
          if (auto r = f.read(*it); !r) return r;
          seen[i] = true;
          break;
        }
        ++i;
      }
    }
    size_t i = 0;
    for (const RecordField& f : fields) {
      // Only the first missing required field, in declaration order, is reported.
      if (f.required && !seen[i]) return fail(missing_field_detail(f.key));
      ++i;
    }
    return {};
  }
  if (value.is_array()) {
    const size_t n = value.size();
    size_t i = 0;
    for (const RecordField& f : fields) {
      // For example, with fields name (required) and enabled (optional) and the array ["x"], name
      // is read and enabled keeps its default. An empty array fails on name with "expected struct
      // X with 2 elements".
      if (i < n) {
        if (auto r = f.read(value[i]); !r) return r;
      } else if (f.required) {
        return fail(invalid_length_detail(
            n, type + " with " + std::to_string(fields.size()) + " elements"));
      }
      ++i;
    }
    // This is checked after the reads, so a bad element is reported before an over-long array is.
    if (n > fields.size()) return fail(invalid_length_detail(n, "fewer elements in array"));
    return {};
  }
  return fail(invalid_type_detail(value, type));
}

RecordField::Reader field_string(std::string& out) {
  return [&out](const Json& v) -> Result<void> {
    if (!v.is_string()) return fail(invalid_type_detail(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
}

RecordField::Reader field_bool(bool& out) {
  return [&out](const Json& v) -> Result<void> {
    if (!v.is_boolean()) return fail(invalid_type_detail(v, "a boolean"));
    out = v.get<bool>();
    return {};
  };
}

RecordField::Reader field_opt_bool(std::optional<bool>& out) {
  return [&out](const Json& v) -> Result<void> {
    // null resets the field to none instead of being a type error.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_boolean()) return fail(invalid_type_detail(v, "a boolean"));
    out = v.get<bool>();
    return {};
  };
}

RecordField::Reader field_opt_string(std::optional<std::string>& out) {
  return [&out](const Json& v) -> Result<void> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_string()) return fail(invalid_type_detail(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
}

RecordField::Reader field_strings(std::vector<std::string>& out) {
  return [&out](const Json& v) -> Result<void> {
    if (!v.is_array()) return fail(invalid_type_detail(v, "a sequence"));
    // Items are collected locally first, so a bad element leaves `out` as it was.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const Json& item : v) {
      if (!item.is_string()) return fail(invalid_type_detail(item, "a string"));
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
  };
}

}  // namespace platform
