// The portal client: enrollment, check-in, job results and plain downloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http.h"
#include "wire.h"

namespace gux {

struct EnrollResp {
  std::string DeviceID;
  std::string Credential;
  int64_t CheckinIntervalSec = 0;
};

struct DeviceConfig {
  bool TrayVisible = false;
  bool UninstallProtection = false;
  bool RemovalAuthorized = false;
};

struct UpdateInfo {
  std::string Version;
  std::string Sha256;
  std::string URL;
};

struct Job {
  std::string ID;
  std::string Action;
  std::string CatalogKey;
  std::string Payload;  // the member's exact JSON text; empty when absent
};

struct CheckinResp {
  int64_t CheckinIntervalSec = 0;
  DeviceConfig Config;
  std::vector<Job> Jobs;
  std::optional<UpdateInfo> Update;
};

// A detected protection product and its own id for this machine.
struct VendorID {
  std::string Vendor;
  std::string VendorDeviceID;
};
using VendorList = std::optional<std::vector<VendorID>>;

std::vector<wire::Field> fields(EnrollResp& r);
std::vector<wire::Field> fields(DeviceConfig& r);
std::vector<wire::Field> fields(UpdateInfo& r);
std::vector<wire::Field> fields(Job& r);
std::vector<wire::Field> fields(CheckinResp& r);
std::vector<wire::Field> fields(VendorID& r);

// One client per portal base URL (trailing slashes already removed), used by one task.
class Client {
 public:
  std::string Portal;
  std::string Bypass;
  HttpClient hc;

  // POSTs body (when given) to Portal + path and decodes a non-empty answer into
  // out (when given). A status of 300 or more gives "path -> status: body".
  template <wire::Record R>
  Error post(std::string_view path, std::string_view bearer, const wire::OrderedJson* body,
             R* out) {
    auto answer = postRaw(path, bearer, body);
    if (!answer.ok()) return answer.err;
    if (out && !answer.value.empty()) return wire::decode(answer.value, *out);
    return {};
  }

  Result<EnrollResp> Enroll(std::string_view token,
                            const std::map<std::string, std::string>& facts);
  // The record comes back also with an error; callers look at it only on success.
  Result<CheckinResp> Checkin(std::string_view cred, std::string_view version,
                              std::string_view status);
  Error PostResult(std::string_view cred, std::string_view jobID, std::string_view status,
                   const wire::Document& result, const VendorList& vendorIDs);
  // GETs an absolute URL; a status of 300 or more gives "GET url -> status".
  // The access secret goes only to the portal's own origin.
  Result<std::string> GetBytes(const std::string& url);

 private:
  // The answer's body for a status below 300.
  Result<std::string> postRaw(std::string_view path, std::string_view bearer,
                              const wire::OrderedJson* body);
  void applyDefaultTimeout();
};

// True when err is present and its text contains "-> 401".
bool isUnauthorized(const Error& err);

// A job id as one URL path segment: unreserved characters stay, the rest is
// percent-encoded, and "." or ".." cannot climb to another endpoint.
std::string escapePathSegment(std::string_view segment);

}  // namespace gux
