// The portal client: enrollment, check-in, job results and plain downloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wire.h"
#include "portal/http.h"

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

// The most bytes of an API answer that are read; a longer one fails the call.
inline constexpr size_t kMaxApiAnswer = 8 << 20;
// The longest device credential taken from an enrollment answer.
inline constexpr size_t kMaxCredential = 64 << 10;
// How much of a server's answer an error text quotes.
inline constexpr size_t kMaxQuotedAnswer = 512;

// One client per portal base URL (trailing slashes already removed), used by one
// task. The API calls refuse a portal that checkPortalUrl refuses, before
// anything is sent.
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
  // GETs an absolute URL into memory; a status of 300 or more gives
  // "GET url -> status". An answer longer than maxBytes (zero: no limit) is
  // refused, unread when its length is announced, else once it grows past it:
  // "GET url: larger than 64 MiB". The access secret goes only to the
  // portal's own origin.
  Result<std::string> GetBytes(const std::string& url, size_t maxBytes);

 private:
  // The answer's body for a status below 300.
  Result<std::string> postRaw(std::string_view path, std::string_view bearer,
                              const wire::OrderedJson* body);
  void applyDefaultTimeout();
};

// The answer as error texts quote it: whole when short, else its first 512 bytes
// (never splitting a character) and "…".
std::string quoteAnswer(std::string_view body);

// A size as messages give it: "64 MiB" for whole mebibytes, else "1000 bytes".
std::string sizeText(size_t bytes);

// Refuses a credential that could not be sent as a header or is too long to keep.
Error checkCredential(std::string_view credential);

// True when err comes from an answer with status 401: the credential was refused.
bool isUnauthorized(const Error& err);

// A job id as one URL path segment: unreserved characters stay, the rest is
// percent-encoded, and "." or ".." cannot climb to another endpoint.
std::string escapePathSegment(std::string_view segment);

}  // namespace gux
