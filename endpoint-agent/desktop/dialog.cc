#include "desktop/dialog.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace gux {

void runNoticeChain(const NoticeSteps& steps, const std::string& title,
                    const std::string& message) {
  try {
    if (steps.card(title, message)) return;
    if (steps.native(title, message)) return;
    steps.messageBox(title, message);
  } catch (...) {
    // A step that broke may have shown nothing; the plain box still tells the user.
    steps.messageBox(title, message);
  }
}

std::string encodeCardRequest(const CardRequest& request) {
  // Invalid UTF-8 in an error text becomes U+FFFD rather than no notice at all.
  return nlohmann::json{{"title", request.title}, {"message", request.message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<CardRequest> decodeCardRequest(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::make("card request: not a JSON object");
  CardRequest request;
  const std::pair<const char*, std::string*> fields[] = {{"title", &request.title},
                                                         {"message", &request.message}};
  for (auto [key, field] : fields) {
    auto found = j.find(key);
    if (found == j.end() || !found->is_string()) {
      return Error::make(std::string("card request: no ") + key);
    }
    *field = found->get<std::string>();
  }
  return request;
}

}  // namespace gux
