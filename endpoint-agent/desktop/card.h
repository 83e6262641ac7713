// The notice card: one self-contained HTML page shown in a web view.
#pragma once

#include <string>
#include <string_view>

namespace gux {

// The card page for a message. The header always reads "Gux Agent" and shows
// the product icon as a data URI; the only script is the OK button's click
// handler, which calls the host function guxClose(). Nothing is loaded from outside.
std::string cardHTML(std::string_view message);

// The message as HTML text: & < > " ' become character references.
std::string htmlEscape(std::string_view text);

}  // namespace gux
