// User notices: a branded card in a web view, else the native branded window,
// else the plain message box.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gux {

// Shows a notice and returns once the user has dismissed it. Every caller
// passes the title "Gux Agent"; nothing is reported back.
void brandedNotify(const std::string& title, const std::string& message);

// The three presentations, tried in this order. The first two say whether
// they were shown; the message box always is.
struct NoticeSteps {
  std::function<bool(const std::string&, const std::string&)> card;
  std::function<bool(const std::string&, const std::string&)> native;
  std::function<void(const std::string&, const std::string&)> messageBox;
};

// The chain: at most one notice stays on screen. An exception from any step
// ends in exactly one message box; one from that message box reaches the caller.
void runNoticeChain(const NoticeSteps& steps, const std::string& title, const std::string& message);

// Windows only: the card (false when no web view can be created) and the
// native window (false when its class or window cannot be created).
bool showWebviewDialog(const std::string& title, const std::string& message);
bool showBrandedDialog(const std::string& title, const std::string& message);

// The card runs in a process of its own, so a web runtime that fails or
// crashes takes only that process with it. What that process is told, in a
// private folder: the notice as one JSON text.
struct CardRequest {
  std::string title;
  std::string message;
};
std::string encodeCardRequest(const CardRequest& request);
Result<CardRequest> decodeCardRequest(std::string_view text);

// The card's process (`__card FOLDER EVENT`, args after the command): shows
// the notice of FOLDER's request, with the web runtime's profile in FOLDER too,
// and signals the inherited event EVENT once the card shows. Exit status 0
// once the card was shown and closed, another value when it could not be shown.
int runCardProcess(const std::vector<std::string>& args);

}  // namespace gux
