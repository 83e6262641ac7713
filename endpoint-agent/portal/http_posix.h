// What every libcurl transfer of this stand-in sets alike: the agent's own
// requests (http_posix.cc) and the doctor's probe (probe_posix.cc).
#pragma once

#include <curl/curl.h>

namespace gux {

// Only http and https, no signals, and the trusted roots the environment names.
void applyCommonOptions(CURL* c);

}  // namespace gux
