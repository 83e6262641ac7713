/*
 * Labels a request for error messages: the method with only its first letter capitalized, such as
 * "Get", then the URL in quotes.
 */
#include "http.h"

namespace gux {

std::string requestLabel(const HttpRequest& request) {
  std::string method = request.method;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') method[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') method[i] = static_cast<char>(c - 'A' + 'a');
  }
  return method + " \"" + request.url + "\"";
}

}  // namespace gux
