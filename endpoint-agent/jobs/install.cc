#include "jobs/install.h"
#include "jobs/install_test_helper.h"

#include <memory>

#include "base/fileio.h"
#include "base/host.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "jobs/payload_check.h"
#include "portal/http.h"
#include "records/config.h"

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

// The job's own folder and the file it downloads into: the file is closed and
// the folder removed with everything in it on every way out.
struct JobFolder {
  std::string dir;
  std::unique_ptr<FileWriter> file;
  ~JobFolder() {
    if (file) ignoreError(file->close(), "the job has its outcome already");
    ignoreError(removeTree(dir), "clean-up");
  }
};

// "N GiB", "N MiB" or "N bytes", whichever states the amount exactly.
std::string byteCount(uint64_t n) {
  constexpr uint64_t kMiB = uint64_t(1) << 20, kGiB = uint64_t(1) << 30;
  if (n != 0 && n % kGiB == 0) return std::to_string(n / kGiB) + " GiB";
  if (n != 0 && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

// Keeps a download from bringing the free space of its disk under a reserve.
// The disk is probed before the first byte, again whenever a chunk would use up
// the room the last probe showed, and every 64 MiB, as others share the disk.
class DiskReserve {
 public:
  DiskReserve(std::string dir, uint64_t reserve) : dir_(std::move(dir)), reserve_(reserve) {}

  // Fails when writing `bytes` more would leave less than the reserve free;
  // admit(0) fails when the disk is under it already.
  Error admit(uint64_t bytes) {
    if (!probed_ || bytes > room_ || sinceProbe_ >= kReprobeBytes) {
      auto available = freeDiskBytes(dir_);
      if (!available.ok()) return available.err;
      probed_ = true;
      sinceProbe_ = 0;
      if (available.value < reserve_) return tooFull();
      room_ = available.value - reserve_;
    }
    if (bytes > room_) return tooFull();
    room_ -= bytes;
    sinceProbe_ += bytes;
    return {};
  }

 private:
  static constexpr uint64_t kReprobeBytes = uint64_t(64) << 20;

  Error tooFull() const {
    return Error::make("disk would keep less than " + byteCount(reserve_) + " free");
  }

  std::string dir_;
  uint64_t reserve_;
  bool probed_ = false;
  uint64_t room_ = 0;  // above the reserve at the last probe, less what was admitted since
  uint64_t sinceProbe_ = 0;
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
  return runInstallIn(payload, dataDir(), kInstallerStallLimit);
}

Result<wire::Document> runInstallIn(std::string_view payload, const std::string& parentDir,
                                    std::chrono::seconds stallLimit, uint64_t diskReserve,
                                    std::chrono::seconds runLimit) {
  InstallPayload p;
  if (Error err = wire::decode(payload, p)) return failed("bad payload", wrap("bad payload", err));
  // The digest is only compared, never passed on.
  if (Error err = checkPayloadTexts(
          {{"installer_url", p.InstallerURL}, {"silent_args", p.SilentArgs, true}})) {
    return failed("bad payload", wrap("bad payload", err));
  }
  if (p.InstallerURL.empty()) {
    return failed("installer_url required", Error::make("installer_url required"));
  }

  // The folder and the file are private from their creation: the installer
  // runs with the service's rights, so no other user may place a DLL beside
  // it or swap it after the digest check.
  // The data directory exists once the agent is installed; a console agent
  // may run a job before that.
  ignoreError(makeDirs(parentDir, kModeDirectory), "the job folder's creation reports it");
  auto folder = createUniqueDir(parentDir, "gux-install-", kModePrivateProgram);
  if (!folder.ok()) return failed(folder.err.message(), folder.err);
  JobFolder job{folder.value, nullptr};
  auto created = createUniqueFile(job.dir, "gux-installer-", kModePrivateProgram);
  if (!created.ok()) return failed(created.err.message(), created.err);
  job.file = std::move(created.value);
  const std::string tempPath = job.file->path();

  DiskReserve reserve(job.dir, diskReserve);
  if (Error err = reserve.admit(0)) return failed(err.message(), wrap("download", err));
  Sha256 hash;
  auto fetched = streamGet(
      p.InstallerURL,
      [&](std::string_view chunk) {
        if (Error err = reserve.admit(chunk.size())) return err;
        hash.update(chunk);
        return job.file->write(chunk);
      },
      stallLimit);
  Error closed = job.file->close();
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
  std::string installer = tempPath;
  if (!renameFile(tempPath, tempPath + ext)) installer = tempPath + ext;

  InstallerCommand cmd = installerCommand(installer, p.SilentArgs);
  auto ran = runJobProgram(cmd.program, cmd.args, runLimit);
  wire::Document doc{{"sha256", got}, {"output", ran.value.output}};
  if (ran.value.rebootRequired) doc["rebootRequired"] = true;
  if (ran.ok()) return doc;
  doc["exitError"] = ran.err.message();
  return {std::move(doc), wrap("installer", ran.err)};
}

}  // namespace gux
