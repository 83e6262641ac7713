// The rules of the WebView2 host that need no Windows: which installed runtime
// is accepted, where its client DLL sits, and the script that gives the page
// its host functions.
#pragma once

#include <string>
#include <string_view>

namespace gux {

// Older runtimes lack the entry the host calls.
inline constexpr char kMinimumWebRuntime[] = "86.0.616.0";

// Whether `version` ("a.b.c.d") names a runtime at least kMinimumWebRuntime.
// Anything that is not four dotted decimal numbers is refused.
bool webRuntimeVersionSupported(std::string_view version);

// The version a runtime folder carries as its last element
// ("...\EdgeWebView\Application\120.0.2210.91").
std::string runtimeFolderVersion(std::string_view folder);

// Whether `name` can be a global function of the page: an ASCII identifier.
bool isScriptIdentifier(std::string_view name);

// The script, run in every document before its own, that defines the global
// function `name`: calling it posts the string `name` to the host.
std::string hostFunctionScript(std::string_view name);

}  // namespace gux
