#include "diagnose/redact.h"

#include <algorithm>
#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/wire.h"

namespace gux {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encoding as URL encoders write it: every byte but the unreserved
// ones and `keep`, in upper- or lower-case hex, a space as '+' in forms.
std::string percentEncoded(std::string_view s, std::string_view keep, bool lowerHex,
                           bool spaceAsPlus) {
  const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (isUnreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

// The forms a secret's value takes where the agent or a tool may have written
// it: plain, in a URL, in a JSON string, in a log line. Longest first, so a
// form is never cut short by a shorter one replaced inside it.
std::vector<std::string> secretForms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    std::string json = wire::encodeCompact(wire::OrderedJson(s));
    forms.push_back(s);
    forms.push_back(percentEncoded(s, "", false, false));
    forms.push_back(percentEncoded(s, "", true, false));
    forms.push_back(percentEncoded(s, "", false, true));
    // What encodeURI and friends leave alone.
    forms.push_back(percentEncoded(s, "/:@!$&'()*+,;=", false, false));
    forms.push_back(json.substr(1, json.size() - 2));
    forms.push_back(log::escapeControls(s));
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

void replaceAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + sizeof kRedacted - 1)) {
    text.replace(at, what.size(), kRedacted);
  }
}

// Where a URL, a parameter's value or a quoted value ends in free text: white
// space and control characters, quotes and angle brackets, and a backslash,
// which starts an escape in JSON and in the log.
bool endsValue(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == '\\';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Every URL in the text as redactUrl shows it (user information "***", no
// query or fragment), with "?***" and "#***" where those were.
std::string redactUrls(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    if (sep < done) continue;
    size_t start = sep;
    while (start > done && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !isLetter(text[start])) ++start;
    if (start == sep) continue;
    size_t end = sep + 3;
    while (end < text.size() && !endsValue(text[end])) ++end;
    std::string_view url = text.substr(start, end - start);
    out.append(text.substr(done, start - done));
    out += redactUrl(url);
    size_t query = url.find('?');
    size_t fragment = url.find('#');
    if (query != std::string_view::npos && query < fragment) out += std::string("?") + kRedacted;
    if (fragment != std::string_view::npos) out += std::string("#") + kRedacted;
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

// Each value of a secret-named parameter: `name=value` (queries, command
// lines, headers written as pairs) and `"name": "value"` (JSON within text).
std::string redactNamedValues(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < text.size();) {
    if (!isNameChar(text[i]) || (i > 0 && isNameChar(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t nameEnd = i;
    while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
    std::string_view name = text.substr(i, nameEnd - i);
    size_t valueStart = std::string_view::npos;
    bool quoted = false;
    if (isSecretName(name)) {
      if (nameEnd < text.size() && text[nameEnd] == '=') {
        valueStart = nameEnd + 1;
      } else if (i > 0 && text[i - 1] == '"' && nameEnd < text.size() && text[nameEnd] == '"') {
        size_t at = nameEnd + 1;
        while (at < text.size() && text[at] == ' ') ++at;
        if (at < text.size() && text[at] == ':') {
          ++at;
          while (at < text.size() && text[at] == ' ') ++at;
          if (at < text.size() && text[at] == '"') {
            valueStart = at + 1;
            quoted = true;
          }
        }
      }
    }
    if (valueStart == std::string_view::npos) {
      i = nameEnd;
      continue;
    }
    size_t valueEnd = valueStart;
    if (quoted) {
      // Up to the closing quote, escaped quotes and backslashes skipped.
      while (valueEnd < text.size() && text[valueEnd] != '"') {
        valueEnd += text[valueEnd] == '\\' && valueEnd + 1 < text.size() ? 2 : 1;
      }
      valueEnd = std::min(valueEnd, text.size());
    } else {
      while (valueEnd < text.size() && !endsValue(text[valueEnd]) &&
             std::string_view("&;,)]}").find(text[valueEnd]) == std::string_view::npos) {
        ++valueEnd;
      }
    }
    std::string_view value = text.substr(valueStart, valueEnd - valueStart);
    out.append(text.substr(done, valueStart - done));
    out += value.empty() ? "" : kRedacted;
    done = valueEnd;
    i = valueEnd;
  }
  out.append(text.substr(done));
  return out;
}

// Applies `onString` to every string below `value`, and replaces the value of
// every secret-named member that is neither empty nor null.
void redactJsonValue(wire::OrderedJson& value,
                     const std::function<std::string(const std::string&)>& onString) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      bool emptyValue =
          member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
      if (isSecretName(key) && !emptyValue) {
        member = kRedacted;
      } else {
        redactJsonValue(member, onString);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redactJsonValue(element, onString);
  } else if (value.is_string()) {
    value = onString(value.get_ref<const std::string&>());
  }
}

void collectSecrets(const wire::OrderedJson& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (isSecretName(key) && member.is_string()) {
        const auto& s = member.get_ref<const std::string&>();
        if (!s.empty()) out.push_back(s);
      } else {
        collectSecrets(member, out);
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collectSecrets(element, out);
  }
}

// A text with the known secrets' forms, URLs and named values redacted.
std::string scrub(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) replaceAll(text, form);
  return redactNamedValues(redactUrls(text));
}

}  // namespace

bool isSecretName(std::string_view name) {
  std::string folded;
  for (char c : toLowerAscii(name)) {
    if (c != '-' && c != '_') folded += c;
  }
  for (std::string_view secret :
       {"token", "secret", "credential", "password", "passwd", "passphrase", "bypass", "apikey",
        "authorization", "cookie", "privatekey"}) {
    if (folded.find(secret) != std::string::npos) return true;
  }
  return false;
}

std::string redactText(std::string_view text, const std::vector<std::string>& secrets) {
  return scrub(std::string(text), secretForms(secrets));
}

Result<std::string> redactJson(std::string_view json, const std::vector<std::string>& secrets) {
  auto value = wire::OrderedJson::parse(json, nullptr, false);
  if (value.is_discarded()) return Error::make("not valid JSON");
  const std::vector<std::string> forms = secretForms(secrets);
  redactJsonValue(value, [&](const std::string& s) { return scrub(s, forms); });
  return wire::encodeIndented(value) + "\n";
}

std::vector<std::string> secretValues(std::string_view json) {
  std::vector<std::string> out;
  auto value = wire::OrderedJson::parse(json, nullptr, false);
  if (!value.is_discarded()) collectSecrets(value, out);
  return out;
}

}  // namespace gux
