/*
 * Encodes and decodes JSON with nlohmann::json. Encoding dumps an OrderedJson and then escapes
 * '<', '>', '&', U+2028 and U+2029 in one pass. Decoding is field-driven: readObject scans the raw
 * text with skipString and skipValue, matches each key against Field entries, and passes the
 * value's raw text to that entry's reader. field and rawField build those entries. validate checks
 * syntax separately through a SAX pass; the scanners expect text that is already valid.
 */
#include "base/wire.h"

#include <algorithm>

#include "base/text.h"

namespace gux::wire {
namespace {

// Writes the escapes plain JSON leaves out. These characters can only occur
// inside strings (keys or values) of serialized JSON, so a pass over the text
// is enough.
std::string escapeHtmlAndSeparators(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump(const OrderedJson& value, int indent) {
  // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing. ensure_ascii is
  // false, so other non-ASCII text stays raw UTF-8.
  return escapeHtmlAndSeparators(
      value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Returns the end of the string starting at s[i] == '"'.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the next character, so an escaped quote does not end the string. An
    // unterminated string runs to the end of s.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the end of the value starting at s[i], for text known to be valid.
// Iterative, so deep nesting cannot exhaust the stack.
size_t skipValue(std::string_view s, size_t i) {
  // depth counts open brackets. The loop runs at least once so that a scalar is consumed, and
  // stops once the bracket that opened the value closes. Example: "[1,[2]] ,x" takes depth 1, 2,
  // 1, 0 and ends just after the outer ']'.
  size_t depth = 0;
  do {
    skipSpace(s, i);
    if (i >= s.size()) return i;
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == ',' || c == ':') {
      ++i;
    } else {
      // A bare number, true, false or null ends at the next comma, closing bracket or white space.
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
             s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
        ++i;
      }
    }
  } while (depth > 0);
  return i;
}

// Judges the kind from the first character only. Anything unrecognized, empty text included, is
// reported as number.
const char* kindName(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error typeError(std::string_view raw, std::string_view key, std::string_view type) {
  return Error::make("json: cannot unmarshal " + std::string(kindName(raw)) + " into field " +
                     std::string(key) + " of type " + std::string(type));
}

// Parses a scalar member; an absent value means null.
std::optional<Document> parseScalar(std::string_view raw) {
  if (isNull(raw)) return std::nullopt;
  // Parses without exceptions. Malformed text gives a discarded value that no is_ test accepts, so
  // the caller reports a type error.
  return Document::parse(raw, nullptr, false);
}

}  // namespace

std::string encodeCompact(const OrderedJson& value) {
  return dump(value, -1);
}
std::string encodeIndented(const OrderedJson& value) {
  return dump(value, 2);
}
std::string encodeBody(const OrderedJson& value) {
  return dump(value, -1) + "\n";
}

bool isNull(std::string_view raw) {
  return trimSpace(raw) == "null";
}

Error validate(std::string_view text) {
  // A SAX pass that keeps where the first fault is. The parser's own message
  // quotes the text around it, which may hold a secret: it is not used.
  struct Checker : nlohmann::json_sax<Document> {
    bool failed = false;
    size_t position = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t pos, const std::string&,
                     const nlohmann::detail::exception&) override {
      failed = true;
      position = pos;
      return false;
    }
  } checker;
  // sax_parse returns false when it stopped at an error. The position then comes from the checker,
  // never from the parser's message.
  if (Document::sax_parse(text, &checker) && !checker.failed) return {};
  return Error::make("invalid JSON: syntax error at " + textPosition(text, checker.position));
}

std::string textPosition(std::string_view text, size_t position) {
  // The parser counts bytes from 1, pointing at the byte it stopped on.
  size_t end = std::min(position > 0 ? position - 1 : 0, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

Field field(std::string_view key, std::string& out) {
  return {key,
          [&out](std::string_view k, std::string_view raw) -> Error {
            // An absent or null member leaves out unchanged.
            auto v = parseScalar(raw);
            if (!v) return {};
            if (!v->is_string()) return typeError(trimSpace(raw), k, "string");
            out = v->get<std::string>();
            return {};
          },
          [&out] { return OrderedJson(out); }};
}

Field field(std::string_view key, int64_t& out) {
  return {key,
          [&out](std::string_view k, std::string_view raw) -> Error {
            auto v = parseScalar(raw);
            if (!v) return {};
            // Any integer that fits int64 is accepted, and unsigned ones only up to INT64_MAX. 1.0
            // and 2^63 are type errors.
            if (v->is_number_integer() && !v->is_number_unsigned()) {
              out = v->get<int64_t>();
              return {};
            }
            if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
              out = static_cast<int64_t>(v->get<uint64_t>());
              return {};
            }
            return typeError(trimSpace(raw), k, "int64");
          },
          [&out] { return OrderedJson(out); }};
}

Field field(std::string_view key, bool& out) {
  return {key,
          [&out](std::string_view k, std::string_view raw) -> Error {
            auto v = parseScalar(raw);
            if (!v) return {};
            if (!v->is_boolean()) return typeError(trimSpace(raw), k, "bool");
            out = v->get<bool>();
            return {};
          },
          [&out] { return OrderedJson(out); }};
}

Field rawField(std::string_view key, std::string& out) {
  return {key,
          [&out](std::string_view, std::string_view raw) -> Error {
            // Keeps the member's raw text, null included, for the caller to decode later.
            out = std::string(raw);
            return {};
          },
          // Raw text is only ever read; written back it is parsed as it came.
          [&out] { return out.empty() ? OrderedJson() : OrderedJson::parse(out, nullptr, false); }};
}

Error readObject(std::string_view raw, const std::vector<Field>& fields) {
  size_t i = 0;
  skipSpace(raw, i);
  // A null object is no error and leaves every field unchanged.
  if (isNull(raw)) return {};
  if (i >= raw.size() || raw[i] != '{') {
    return Error::make("json: cannot unmarshal " + std::string(kindName(raw.substr(i))) +
                       " into object");
  }
  ++i;
  Error first;
  for (;;) {
    skipSpace(raw, i);
    if (i >= raw.size() || raw[i] == '}') break;
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    size_t keyEnd = skipString(raw, i);
    Document key = Document::parse(raw.substr(i, keyEnd - i), nullptr, false);
    i = keyEnd;
    skipSpace(raw, i);
    ++i;  // ':'
    skipSpace(raw, i);
    size_t valueEnd = skipValue(raw, i);
    std::string_view value = raw.substr(i, valueEnd - i);
    i = valueEnd;
    // A key that does not parse as a string is skipped along with its value.
    if (!key.is_string()) continue;
    const std::string& name = key.get_ref<const std::string&>();
    for (const Field& f : fields) {
      // Keys match without regard to ASCII case, and the first matching field takes the value. A
      // repeated key is read again, overwriting the earlier value.
      if (equalFoldAscii(f.key, name)) {
        Error err = f.read(f.key, value);
        // Members are still read after an error; only the first error is returned.
        if (!first) first = err;
        break;
      }
    }
  }
  return first;
}

// Returns views into raw, one per element, so raw must outlive them. Null gives an empty list, and
// any other non-array gives a type error naming key.
Result<std::vector<std::string_view>> arrayElements(std::string_view key, std::string_view raw) {
  std::vector<std::string_view> elements;
  size_t i = 0;
  skipSpace(raw, i);
  if (isNull(raw)) return elements;
  if (i >= raw.size() || raw[i] != '[') return typeError(raw.substr(i), key, "array");
  ++i;
  for (;;) {
    skipSpace(raw, i);
    if (i >= raw.size() || raw[i] == ']') break;
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    size_t end = skipValue(raw, i);
    elements.push_back(raw.substr(i, end - i));
    i = end;
  }
  return elements;
}

}  // namespace gux::wire
