/*
 * Carries out an uninstall job. After decoding and rejecting control characters, it picks one
 * method: a named service's binary run with the given arguments, or else msiexec removing each
 * Windows Installer product whose name starts with msiName. Runs report output, restart need and
 * error through ranDocument.
 */
#include "jobs/uninstall.h"

#include "base/process.h"
#include "base/text.h"
#include "jobs/detect.h"
#include "jobs/payload_check.h"

namespace gux {

std::vector<wire::Field> fields(UninstallPayload& r) {
  return {wire::field("service", r.Service), wire::field("args", r.Args),
          wire::field("msiName", r.MsiName)};
}

namespace {

// The document and error of a finished run: "output", "rebootRequired" when
// it asked for a restart, and "error" when it failed.
Result<wire::Document> ranDocument(const Result<JobProgramRun>& ran) {
  wire::Document doc{{"output", ran.value.output}};
  if (ran.value.rebootRequired) doc["rebootRequired"] = true;
  if (ran.ok()) return doc;
  doc["error"] = ran.err.message();
  return {std::move(doc), ran.err};
}

void appendLine(std::string& text, const std::string& line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  text += line;
}

}  // namespace

Result<wire::Document> removeMsiProducts(const std::vector<MsiProduct>& installed,
                                         std::string_view name, std::chrono::seconds limit) {
  // No matching product leaves this empty and successful, so the job succeeds with empty output.
  Result<JobProgramRun> all;
  for (const std::string& code : matchingProductCodes(installed, name)) {
    // Codes run one at a time in listing order; /qn keeps msiexec silent and /norestart leaves the
    // restart to whoever reads rebootRequired.
    auto ran = runProgramWithin("msiexec", {"/x", code, "/qn", "/norestart"}, limit);
    appendLine(all.value.output, ran.value.output);
    // A failed run stops the remaining removals; earlier output is kept.
    if (!ran.ok()) {
      all.err = ran.err;
      break;
    }
    // Any one product's restart code marks the whole job as needing a restart.
    all.value.rebootRequired = all.value.rebootRequired || isRebootCode(ran.value.code);
  }
  return ranDocument(all);
}

Result<wire::Document> RunUninstall(std::string_view payload) {
  return runUninstallWithin(payload, kJobProgramLimit);
}

Result<wire::Document> runUninstallWithin(std::string_view payload, std::chrono::seconds limit) {
  UninstallPayload p;
  Error bad = wire::decode(payload, p);
  // Each one reaches a program's command line or is matched against the system's names.
  if (!bad) {
    bad =
        checkPayloadTexts({{"service", p.Service}, {"args", p.Args, true}, {"msiName", p.MsiName}});
  }
  if (bad) return {wire::Document{{"error", "bad payload"}}, wrap("bad payload", bad)};
  // service wins over msiName when both are given.
  if (!p.Service.empty()) {
    std::string exe = serviceBinary(p.Service);
    if (exe.empty()) {
      return {wire::Document{{"error", "service not found: " + p.Service}},
              Error::make("service " + p.Service + " not found")};
    }
    return ranDocument(runJobProgram(exe, splitWords(p.Args), limit));
  }
  if (!p.MsiName.empty()) {
    auto installed = installedMsiProducts();
    // A listing failure becomes the job's error with empty output.
    if (!installed.ok()) return ranDocument({JobProgramRun{}, installed.err});
    return removeMsiProducts(installed.value, p.MsiName, limit);
  }
  return {wire::Document{{"error", "no uninstall method in payload"}},
          Error::make("no uninstall method")};
}

}  // namespace gux
