/*
 * Builds the notice card page by joining fixed HTML pieces around two inserted values: the tray
 * icon, base64-encoded into the header image's data URI, and the message, escaped into the body.
 * The page's policy allows images only from data URIs, so the icon must be embedded rather than
 * linked.
 */
#include "desktop/card.h"

#include "base/base64.h"
#include "desktop/tray_icon.h"

namespace gux {

namespace {

// Everything before the icon's data URI: the style sheet and the header's start.
constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<style>
*,*::before,*::after{box-sizing:border-box}
html,body{margin:0;height:100%;overflow:hidden}
body{display:flex;flex-direction:column;background:#fff;color:#1f2937;font-family:'Segoe UI Variable','Segoe UI',system-ui,sans-serif;user-select:none;-webkit-user-select:none}
.head{display:flex;align-items:center;gap:11px;padding:16px 22px;background:#7f9f6b;color:#fff;font-size:17px;font-weight:600;letter-spacing:.2px}
.head img{width:24px;height:24px;padding:2px;background:#fff;border-radius:5px;flex:none}
.body{flex:1;padding:22px;font-size:14px;line-height:1.55;color:#1f2937;overflow:hidden}
.actions{display:flex;justify-content:flex-end;padding:14px 22px;border-top:1px solid #f0f0f0}
button{background:#7f9f6b;color:#fff;font-size:14px;font-weight:600;font-family:inherit;border:none;border-radius:9px;padding:10px 26px;cursor:pointer;transition:background .12s}
button:hover{background:#6b8a59}
button:focus{outline:2px solid #bcd3ab;outline-offset:2px}
</style></head>
<body><div class="head"><img alt="Gux" src="data:image/x-icon;base64,)html";

// Starts with the quote that closes the img src attribute opened at the end of kHead, so the
// base64 text has to sit between the two pieces.
constexpr std::string_view kAfterIcon = R"html("><span>Gux Agent</span></div>
<div class="body">)html";

constexpr std::string_view kTail = R"html(</div>
<div class="actions"><button autofocus onclick="guxClose()">OK</button></div>
</body></html>
)html";

}  // namespace

// Each character is either copied or replaced by a longer entity, so the result is never shorter
// than the input, e.g. "a<b" gives "a&lt;b". The reserve is enough when nothing needs escaping.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string cardHTML(std::string_view message) {
  std::string page(kHead);
  page += base64Encode(trayIcon());
  page += kAfterIcon;
  // Escaped so that a message cannot add markup or script to a page whose policy allows inline
  // script.
  page += htmlEscape(message);
  page += kTail;
  return page;
}

}  // namespace gux
