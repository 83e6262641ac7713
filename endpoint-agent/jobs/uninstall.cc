#include "jobs/uninstall.h"

#include "base/process.h"
#include "base/text.h"
#include "jobs/detect.h"
#include "jobs/payload_check.h"

namespace gux {

const char kMsiUninstallCommand[] =
    "$ErrorActionPreference = 'Stop'; "
    "Get-CimInstance -ClassName Win32_Product "
    "-Filter (\"Name LIKE '\" + $env:GUX_MSI_NAME_LIKE + \"%'\") | "
    "ForEach-Object { Start-Process -FilePath "
    "(Join-Path ([Environment]::SystemDirectory) 'msiexec.exe') "
    "-ArgumentList '/x', $_.IdentifyingNumber, '/qn', '/norestart' -Wait -NoNewWindow }";

std::vector<wire::Field> fields(UninstallPayload& r) {
  return {wire::field("service", r.Service), wire::field("args", r.Args),
          wire::field("msiName", r.MsiName)};
}

std::string wqlLikeLiteral(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '_' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The document and error of a finished run: "output", and "error" when it failed.
Result<wire::Document> ranDocument(const Result<std::string>& ran) {
  wire::Document doc{{"output", ran.value}};
  if (ran.ok()) return doc;
  doc["error"] = ran.err.message();
  return {std::move(doc), ran.err};
}

}  // namespace

Result<wire::Document> RunUninstall(std::string_view payload) {
  UninstallPayload p;
  Error bad = wire::decode(payload, p);
  // Each one reaches a program's command line or its environment.
  if (!bad) {
    bad =
        checkPayloadTexts({{"service", p.Service}, {"args", p.Args, true}, {"msiName", p.MsiName}});
  }
  if (bad) return {wire::Document{{"error", "bad payload"}}, wrap("bad payload", bad)};
  if (!p.Service.empty()) {
    std::string exe = serviceBinary(p.Service);
    if (exe.empty()) {
      return {wire::Document{{"error", "service not found: " + p.Service}},
              Error::make("service " + p.Service + " not found")};
    }
    return ranDocument(runProgram(exe, splitWords(p.Args)));
  }
  if (!p.MsiName.empty()) {
    return ranDocument(runProgramEnv(
        "powershell", {"-NoProfile", "-NonInteractive", "-Command", kMsiUninstallCommand},
        {{kMsiNameVariable, wqlLikeLiteral(p.MsiName)}}));
  }
  return {wire::Document{{"error", "no uninstall method in payload"}},
          Error::make("no uninstall method")};
}

}  // namespace gux
