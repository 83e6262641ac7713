// Sends one request with gux::HttpClient, so the Wine tests exercise the
// agent's own WinHTTP code.
//
//   http_fetch [-X METHOD] [-H "Name: value"]... [-d BODY] [-t SECONDS] URL
//
// prints {"status": N, "body_b64": "...", "error": null|"...", "bodyError": null|"..."}
// and exits 0 when an answer arrived, 1 otherwise, 2 on bad usage.
#include <windows.h>
// windows.h first

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/text.h"
#include "portal/http.h"

namespace {

// Encodes standard base64 with "=" padding, so a body of any bytes fits in the JSON; for example,
// "M" (0x4D) leaves one byte over and becomes "TQ==", and an empty input gives "".
std::string base64(const std::string& in) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Consumes whole three-byte groups only; the test `i + 2 < size` stays correct for inputs
  // shorter than three bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = unsigned(uint8_t(in[i])) << 16 | unsigned(uint8_t(in[i + 1])) << 8 |
                 unsigned(uint8_t(in[i + 2]));
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i) {
    unsigned v =
        unsigned(uint8_t(in[i])) << 16 | (rest == 2 ? unsigned(uint8_t(in[i + 1])) << 8 : 0);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    // With two leftover bytes, the third digit carries the low bits of the second byte; with one
    // byte, it is padding.
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: http_fetch [-X METHOD] [-H \"Name: value\"]... [-d BODY] "
               "[-t SECONDS] URL\n");
  return 2;
}

}  // namespace

int main() {
  std::vector<std::string> args = gux::commandLineArgs(0, nullptr);
  args.erase(args.begin());  // the program itself

  gux::HttpRequest request{"GET", "", {}, ""};
  gux::HttpClient client;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A flag with no value after it fails its own test and falls to the URL branch, which rejects
    // it because it starts with '-', so it ends in usage.
    bool hasValue = i + 1 < args.size();
    if (a == "-X" && hasValue) {
      request.method = args[++i];
    } else if (a == "-H" && hasValue) {
      const std::string& h = args[++i];
      // Splits at the first colon and trims only the value, so "Accept:  text/plain" becomes the
      // name "Accept" and the value "text/plain".
      size_t colon = h.find(':');
      if (colon == std::string::npos) return usage();
      request.headers.push_back(
          {h.substr(0, colon), std::string(gux::trimSpace(std::string_view(h).substr(colon + 1)))});
    } else if (a == "-d" && hasValue) {
      request.body = args[++i];
    } else if (a == "-t" && hasValue) {
      client.timeout = std::chrono::seconds(std::stoi(args[++i]));
    } else if (request.url.empty() && !a.empty() && a[0] != '-') {
      request.url = a;
    } else {
      return usage();
    }
  }
  if (request.url.empty()) return usage();

  auto res = client.send(request);
  nlohmann::json out = {
      {"status", res.value.status},
      {"body_b64", base64(res.value.body)},
      {"error", res.err ? nlohmann::json(res.err.message()) : nlohmann::json()},
      {"bodyError",
       res.value.bodyError ? nlohmann::json(res.value.bodyError.message()) : nlohmann::json()},
  };
  // Escapes to ASCII and replaces invalid UTF-8 instead of throwing, since the error texts may
  // hold any bytes.
  std::string text = out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  return res.ok() ? 0 : 1;
}
