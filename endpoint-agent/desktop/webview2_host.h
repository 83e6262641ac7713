// The rules of the WebView2 host that need no Windows: which installed runtime
// is accepted, where its client DLL sits and who may load it, where the card
// keeps its private folder, and the script that gives the page its host
// functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gux {

// Older runtimes lack the entry the host calls.
inline constexpr char kMinimumWebRuntime[] = "86.0.616.0";

// Whether `version` ("a.b.c.d") names a runtime at least kMinimumWebRuntime.
// Anything that is not four dotted decimal numbers is refused.
bool webRuntimeVersionSupported(std::string_view version);

// The version a runtime folder carries as its last element
// ("...\EdgeWebView\Application\120.0.2210.91").
std::string runtimeFolderVersion(std::string_view folder);

// Where a runtime is registered: in the user's registry (HKCU), which every
// process of the user can write, or in the machine's (HKLM), which only
// administrators can.
enum class RuntimeScope { kUser, kMachine };

// Whether a process may load `clientDll`, the client DLL of a runtime
// registered in `scope`. A process running above a standard user (elevated,
// SYSTEM or a service) takes only a per-machine registration whose DLL lies
// inside one of `protectedFolders` (the Program Files folders): a standard
// process of the same user can write HKCU and a folder of its own, and the
// DLL would run its code with the higher rights. "Inside" is judged on the
// path as spelt: absolute on a drive, element by element without regard to
// ASCII case; a path the system could read otherwise (a "." or ".." element,
// one ending in a dot or space, a stream name, a UNC or device path) never is.
// A standard process takes either (the user may install the runtime alone).
bool runtimeClientDllAllowed(bool privileged, RuntimeScope scope, std::string_view clientDll,
                             const std::vector<std::string>& protectedFolders);

// Whether the environment variable `name` is one of the runtime's overrides
// (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS
// and their kin): they choose the runtime's program and its command line. A
// process above a standard user drops them before loading the runtime, as an
// elevated process gets the user's variables, which a standard process of the
// user sets.
bool isWebRuntimeOverride(std::string_view name);

// The folder the card's private folder is made in. A process above a standard
// user makes it in the system's temporary folder (`windowsDir`\Temp), where
// standard users may add entries but neither list, rename nor delete anyone
// else's: in the user's own temporary folder a standard process of the same
// user could move the card's folder away and put one of its own, with its own
// request and browser profile, in its place. A standard process uses
// `userTemp`.
std::string cardFolderParent(bool privileged, std::string_view userTemp,
                             std::string_view windowsDir);

// The access list the card's folder gets when made by a process above a
// standard user: owned by Administrators (so the user's implicit owner rights
// give a standard process nothing), SYSTEM and Administrators alone get in,
// and everything made in it inherits that.
std::string privilegedCardFolderSddl();

// Whether `name` can be a global function of the page: an ASCII identifier.
bool isScriptIdentifier(std::string_view name);

// The script, run in every document before its own, that defines the global
// function `name`: calling it posts the string `name` to the host.
std::string hostFunctionScript(std::string_view name);

}  // namespace gux
