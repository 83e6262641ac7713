#include "desktop/webview2_host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/fileio.h"
#include "base/text.h"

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

char foldAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isWindowsSeparator(char c) {
  return c == '\\' || c == '/';
}

// The elements of an absolute drive path, the drive ("C:") first, ASCII letters
// folded to upper case; none when the path is no such path or has an element
// the system would not read as spelt.
std::optional<std::vector<std::string>> drivePathElements(std::string_view path) {
  if (path.size() < 3 || foldAscii(path[0]) < 'A' || foldAscii(path[0]) > 'Z' || path[1] != ':' ||
      !isWindowsSeparator(path[2])) {
    return std::nullopt;
  }
  std::vector<std::string> elements{{foldAscii(path[0]), ':'}};
  std::string element;
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i < path.size() && !isWindowsSeparator(path[i])) {
      element += foldAscii(path[i]);
      continue;
    }
    // Doubled separators read as one.
    if (element.empty()) continue;
    // Trailing dots and spaces are dropped when the path is opened ("." and
    // ".." among them), and a colon names a stream.
    if (element.back() == '.' || element.back() == ' ' || element.find(':') != std::string::npos) {
      return std::nullopt;
    }
    elements.push_back(std::move(element));
    element.clear();
  }
  return elements;
}

// Whether the Windows path `path` names something strictly inside `folder`.
bool windowsPathInside(std::string_view path, std::string_view folder) {
  std::optional<std::vector<std::string>> p = drivePathElements(path);
  std::optional<std::vector<std::string>> f = drivePathElements(folder);
  return p && f && p->size() > f->size() && std::equal(f->begin(), f->end(), p->begin());
}

}  // namespace

bool runtimeClientDllAllowed(bool privileged, RuntimeScope scope, std::string_view clientDll,
                             const std::vector<std::string>& protectedFolders) {
  if (!privileged) return true;
  if (scope != RuntimeScope::kMachine) return false;
  return std::any_of(
      protectedFolders.begin(), protectedFolders.end(),
      [&](const std::string& folder) { return windowsPathInside(clientDll, folder); });
}

bool isWebRuntimeOverride(std::string_view name) {
  constexpr std::string_view kPrefix = "WEBVIEW2_";
  return name.size() > kPrefix.size() && equalFoldAscii(name.substr(0, kPrefix.size()), kPrefix);
}

std::string cardFolderParent(bool privileged, std::string_view userTemp,
                             std::string_view windowsDir) {
  if (!privileged) return std::string(userTemp);
  while (!windowsDir.empty() && isWindowsSeparator(windowsDir.back())) windowsDir.remove_suffix(1);
  return std::string(windowsDir) + "\\Temp";
}

std::string privilegedCardFolderSddl() {
  return "O:BA" + protectedSddl(kModePrivateProgram, true, "");
}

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
