#include "jobs/install.h"

#include <memory>

#include "base/fileio.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "portal/http.h"

namespace gux {

std::vector<wire::Field> fields(InstallPayload& r) {
  return {wire::field("installer_url", r.InstallerURL),
          wire::field("installer_sha256", r.InstallerSHA256),
          wire::field("silent_args", r.SilentArgs)};
}

std::string installerExt(std::string_view url) {
  std::string lower = toLowerAscii(url);
  if (lower.find(".msi") != std::string::npos) return ".msi";
  if (lower.find(".exe") != std::string::npos) return ".exe";
  return "";
}

namespace {

// The last path element's extension, from its last "."; both slashes separate.
std::string pathExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

// The job's files, closed and deleted on every way out.
struct JobFiles {
  std::unique_ptr<FileWriter> file;
  std::string tempPath;
  std::string renamedPath;  // set once the rename succeeded
  ~JobFiles() {
    if (file) ignoreError(file->close(), "the job has its outcome already");
    if (!renamedPath.empty()) ignoreError(removeFile(renamedPath), "clean-up");
    ignoreError(removeFile(tempPath), "clean-up");
  }
};

Result<wire::Document> failed(const std::string& text, const Error& err) {
  return {wire::Document{{"error", text}}, err};
}

}  // namespace

InstallerCommand installerCommand(const std::string& installerPath, std::string_view silentArgs) {
  std::vector<std::string> args = splitWords(silentArgs);
  if (equalFoldAscii(pathExtension(installerPath), ".msi")) {
    args.insert(args.begin(), {"/i", installerPath});
    return {"msiexec", std::move(args)};
  }
  return {installerPath, std::move(args)};
}

Result<wire::Document> RunInstall(std::string_view payload) {
  return runInstallIn(payload, tempDir(), kInstallerStallLimit);
}

Result<wire::Document> runInstallIn(std::string_view payload, const std::string& dir,
                                    std::chrono::seconds stallLimit) {
  InstallPayload p;
  if (Error err = wire::decode(payload, p)) return failed("bad payload", wrap("bad payload", err));
  if (p.InstallerURL.empty()) {
    return failed("installer_url required", Error::make("installer_url required"));
  }

  // The file is private from its creation: the installer runs with the
  // service's rights, so no other user may swap it after the digest check.
  auto created = createUniqueFile(dir, "gux-installer-", kModePrivateProgram);
  if (!created.ok()) return failed(created.err.message(), created.err);
  JobFiles files;
  files.file = std::move(created.value);
  files.tempPath = files.file->path();

  Sha256 hash;
  auto fetched = streamGet(
      p.InstallerURL,
      [&](std::string_view chunk) {
        hash.update(chunk);
        return files.file->write(chunk);
      },
      stallLimit);
  Error closed = files.file->close();
  if (!fetched.ok()) return failed(fetched.err.message(), wrap("download", fetched.err));
  if (closed) return failed(closed.message(), wrap("download", closed));

  std::string got = hash.hexDigest();
  if (p.InstallerSHA256.empty() || !equalFoldAscii(p.InstallerSHA256, got)) {
    return {
        wire::Document{{"error", "hash mismatch"}, {"expected", p.InstallerSHA256}, {"got", got}},
        Error::make("installer hash mismatch")};
  }

  std::string ext = installerExt(p.InstallerURL);
  if (ext.empty()) ext = ".exe";
  std::string installer = files.tempPath;
  if (!renameFile(files.tempPath, files.tempPath + ext)) {
    installer = files.renamedPath = files.tempPath + ext;
  }

  InstallerCommand cmd = installerCommand(installer, p.SilentArgs);
  auto ran = runProgram(cmd.program, cmd.args);
  wire::Document doc{{"sha256", got}, {"output", ran.value}};
  if (ran.ok()) return doc;
  doc["exitError"] = ran.err.message();
  return {std::move(doc), wrap("installer", ran.err)};
}

}  // namespace gux
