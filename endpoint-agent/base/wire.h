// JSON as the agent reads and writes it, over nlohmann-json.
//
// Writing: a record's members in field order (build it as an OrderedJson), a
// map's members sorted by key (Document, or any std::map); "<", ">" and "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
//
// Reading: member names match fields without regard to ASCII letter case,
// unknown members are ignored, null leaves a field at its zero value. Text that
// is not one valid JSON value fails before any field is filled; a member of the
// wrong type fails the call too, but the other members are still read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gux::wire {

using OrderedJson = nlohmann::ordered_json;  // members kept in insertion order
using Document = nlohmann::json;             // members sorted by key

// Compact text, no trailing newline.
std::string encodeCompact(const OrderedJson& value);
// Indented by two spaces per level, ": " after keys, no trailing newline.
std::string encodeIndented(const OrderedJson& value);
// A request body: compact text and one newline.
std::string encodeBody(const OrderedJson& value);

// One member of a record: how it is read (from the member's raw JSON text) and
// written. A record lists its members once, in order, for both directions.
struct Field {
  std::string_view key;
  std::function<Error(std::string_view key, std::string_view raw)> read;
  std::function<OrderedJson()> write;
};

Field field(std::string_view key, std::string& out);
Field field(std::string_view key, int64_t& out);
Field field(std::string_view key, bool& out);
// Keeps the member's exact text, white space inside included ("null" stays "null").
Field rawField(std::string_view key, std::string& out);

// Reads raw object text into fields. Expects text already known to be valid JSON.
Error readObject(std::string_view raw, const std::vector<Field>& fields);
// Splits raw array text into its elements' raw texts; "null" gives no elements.
Result<std::vector<std::string_view>> arrayElements(std::string_view key, std::string_view raw);
// True when raw (trimmed) is the literal null.
bool isNull(std::string_view raw);

// Records describe their members with a free function `fields(Record&)`.
template <typename R>
concept Record = requires(R& r) {
  { fields(r) } -> std::same_as<std::vector<Field>>;
};

// A record as a JSON object, members in field order.
template <Record R>
OrderedJson toJson(R r) {
  OrderedJson j = OrderedJson::object();
  for (const Field& f : fields(r)) j[std::string(f.key)] = f.write();
  return j;
}

// A list of records as a JSON array ([] when empty).
template <Record R>
OrderedJson toJson(const std::vector<R>& list) {
  OrderedJson j = OrderedJson::array();
  for (const R& r : list) j.push_back(toJson(r));
  return j;
}

template <Record R>
Field field(std::string_view key, R& out) {
  return {key,
          [&out](std::string_view, std::string_view raw) { return readObject(raw, fields(out)); },
          [&out] { return toJson(out); }};
}

template <Record R>
Field field(std::string_view key, std::optional<R>& out) {
  return {key,
          [&out](std::string_view, std::string_view raw) -> Error {
            if (isNull(raw)) return {};
            out.emplace();
            return readObject(raw, fields(*out));
          },
          [&out] { return out ? toJson(*out) : OrderedJson(); }};
}

template <Record R>
Field field(std::string_view key, std::vector<R>& out) {
  return {key,
          [&out](std::string_view k, std::string_view raw) -> Error {
            auto elements = arrayElements(k, raw);
            if (!elements.ok()) return elements.err;
            out.clear();
            Error first;
            for (std::string_view e : elements.value) {
              R& r = out.emplace_back();
              Error err = readObject(e, fields(r));
              if (!first) first = err;
            }
            return first;
          },
          [&out] { return toJson(out); }};
}

// Checks that text is one valid JSON value. A fault is named by its line and
// column ("invalid JSON: syntax error at line 2, column 7"), never by quoting
// the text, which may hold a secret.
Error validate(std::string_view text);
// "line L, column C" of the byte at a 1-based position (columns count bytes).
std::string textPosition(std::string_view text, size_t position);

// Decodes text into a record: validates first, then reads the members.
template <Record R>
Error decode(std::string_view text, R& out) {
  if (Error err = validate(text)) return err;
  return readObject(text, fields(out));
}

}  // namespace gux::wire
