#include "desktop/webview2_host.h"

#include <array>
#include <cstdint>
#include <optional>

namespace gux {

namespace {

using Version = std::array<uint32_t, 4>;

std::optional<Version> parseVersion(std::string_view text) {
  Version v{};
  size_t part = 0;
  uint64_t value = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > UINT32_MAX) return std::nullopt;
      digits = true;
    } else if (c == '.' && digits && part < 3) {
      v[part++] = static_cast<uint32_t>(value);
      value = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digits || part != 3) return std::nullopt;
  v[3] = static_cast<uint32_t>(value);
  return v;
}

}  // namespace

bool webRuntimeVersionSupported(std::string_view version) {
  std::optional<Version> v = parseVersion(version);
  return v && *v >= *parseVersion(kMinimumWebRuntime);
}

std::string runtimeFolderVersion(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
    folder.remove_suffix(1);
  }
  size_t cut = folder.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

bool isScriptIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string hostFunctionScript(std::string_view name) {
  // An identifier needs no escaping inside the string literal.
  std::string n(name);
  return "window." + n + " = function () { window.chrome.webview.postMessage(\"" + n + "\"); };";
}

}  // namespace gux
