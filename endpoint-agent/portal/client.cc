/*
 * Talks to the portal's agent API over HttpClient. The API calls build a JSON body, and postRaw
 * adds the bearer header, the content type and, when set, the access secret. It then refuses any
 * status of 300 or more, or a body that failed to read, and the post template decodes the text
 * through the fields tables here. GetBytes fetches any URL but sends the access secret only to the
 * portal's origin. Both paths give hc a 60-second timeout when none was set. The free helpers
 * shape error texts, check a credential before it is kept, and make a job id safe as a path
 * segment.
 */
#include "portal/client.h"

#include <chrono>

namespace gux {

// Each fields table pairs a member with the JSON key wire::decode reads it from.
std::vector<wire::Field> fields(EnrollResp& r) {
  return {wire::field("deviceId", r.DeviceID), wire::field("credential", r.Credential),
          wire::field("checkinIntervalSec", r.CheckinIntervalSec)};
}

std::vector<wire::Field> fields(DeviceConfig& r) {
  return {wire::field("trayVisible", r.TrayVisible),
          wire::field("uninstallProtection", r.UninstallProtection),
          wire::field("removalAuthorized", r.RemovalAuthorized)};
}

std::vector<wire::Field> fields(UpdateInfo& r) {
  return {wire::field("version", r.Version), wire::field("sha256", r.Sha256),
          wire::field("url", r.URL)};
}

// rawField keeps payload as its JSON text rather than a typed value, so a payload of any shape
// arrives untouched.
std::vector<wire::Field> fields(Job& r) {
  return {wire::field("id", r.ID), wire::field("action", r.Action),
          wire::field("catalogKey", r.CatalogKey), wire::rawField("payload", r.Payload)};
}

// Nested members (config, jobs, update) are decoded through their own tables above.
std::vector<wire::Field> fields(CheckinResp& r) {
  return {wire::field("checkinIntervalSec", r.CheckinIntervalSec), wire::field("config", r.Config),
          wire::field("jobs", r.Jobs), wire::field("update", r.Update)};
}

std::vector<wire::Field> fields(VendorID& r) {
  return {wire::field("vendor", r.Vendor), wire::field("vendor_device_id", r.VendorDeviceID)};
}

std::string quoteAnswer(std::string_view body) {
  if (body.size() <= kMaxQuotedAnswer) return std::string(body);
  // body[cut] exists because the body is longer than the limit. If that byte is a continuation
  // byte (10xxxxxx), the cut steps back to the lead byte, so the kept prefix ends on a whole
  // character.
  size_t cut = kMaxQuotedAnswer;
  // Back off to a character boundary: no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "\xe2\x80\xa6";
}

void Client::applyDefaultTimeout() {
  // To HttpClient a zero timeout means no limit. The 60 seconds are written into hc, so they also
  // hold for every later call on this client.
  if (hc.timeout == std::chrono::seconds(0)) hc.timeout = std::chrono::seconds(60);
}

Result<std::string> Client::postRaw(std::string_view path, std::string_view bearer,
                                    const wire::OrderedJson* body) {
  // Nothing goes to a portal that would get the credential in the clear.
  if (Error err = checkPortalUrl(Portal)) return err;
  HttpRequest req;
  req.method = "POST";
  // Portal has no trailing slash and each path used here starts with one, e.g. Portal +
  // "/api/agent/checkin".
  req.url = Portal + std::string(path);
  if (body) req.body = wire::encodeBody(*body);
  req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  req.headers.push_back({"Content-Type", "application/json"});
  if (!Bypass.empty()) req.headers.push_back({"x-vercel-protection-bypass", Bypass});
  // Past 8 MiB the read fails with a body error, which is caught just below.
  req.maxBody = kMaxApiAnswer;
  applyDefaultTimeout();

  auto resp = hc.send(req);
  if (!resp.ok()) return resp.err;
  // A body cut short or too long is no answer: decoded, a cut check-in would
  // read as "all settings off".
  if (resp.value.status < 300) {
    if (resp.value.bodyError) return resp.value.bodyError;
    return std::move(resp.value.body);
  }
  // On an error status the body error is not checked, so the quoted text may be partial;
  // quoteAnswer trims it to 512 bytes.
  return Error::httpFailure(std::string(path) + " -> " + std::to_string(resp.value.status) + ": " +
                                quoteAnswer(resp.value.body),
                            resp.value.status);
}

Result<EnrollResp> Client::Enroll(std::string_view token,
                                  const std::map<std::string, std::string>& facts) {
  wire::OrderedJson body = facts;
  EnrollResp out;
  Error err = post("/api/agent/enroll", token, &body, &out);
  // The credential is checked only after a successful decode. A refused one still comes back in
  // out, with the error beside it.
  if (!err) err = checkCredential(out.Credential);
  return {std::move(out), err};
}

Result<CheckinResp> Client::Checkin(std::string_view cred, std::string_view version,
                                    std::string_view status) {
  wire::OrderedJson body = wire::OrderedJson::object();
  body["agent_version"] = version;
  body["status"] = status;
  CheckinResp out;
  Error err = post("/api/agent/checkin", cred, &body, &out);
  return {std::move(out), err};
}

Error Client::PostResult(std::string_view cred, std::string_view jobID, std::string_view status,
                         const wire::Document& result, const VendorList& vendorIDs) {
  wire::OrderedJson body = wire::OrderedJson::object();
  body["result"] = result;
  body["status"] = status;
  // Sent only when the optional holds a list; an empty list that is present is still sent.
  if (vendorIDs) body["vendor_ids"] = wire::toJson(*vendorIDs);
  // Example: job id "a/b" gives /api/agent/jobs/a%2Fb/result, so the id cannot add segments.
  std::string path = "/api/agent/jobs/" + escapePathSegment(jobID) + "/result";
  // postRaw rather than post: any answer body is discarded and only the error matters.
  auto answer = postRaw(path, cred, &body);
  return answer.err;
}

Result<std::string> Client::GetBytes(const std::string& url, size_t maxBytes) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  // The access secret is the portal's: an offer from elsewhere must not get it.
  if (!Bypass.empty() && sameOrigin(url, Portal)) {
    req.headers.push_back({"x-vercel-protection-bypass", Bypass});
  }
  req.maxBody = maxBytes;
  applyDefaultTimeout();
  auto resp = hc.send(req);
  if (!resp.ok()) return resp.err;
  // The status is judged before the size, so a refused download reports its status even when it
  // was also too long.
  if (resp.value.status >= 300) {
    return Error::httpFailure("GET " + redactUrl(url) + " -> " + std::to_string(resp.value.status),
                              resp.value.status);
  }
  if (resp.value.overLimit) {
    return Error::make("GET " + redactUrl(url) + ": larger than " + sizeText(maxBytes));
  }
  // A body error from reading comes back together with the partial body.
  return {std::move(resp.value.body), resp.value.bodyError};
}

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = 1 << 20;
  // Example: 64 << 20 gives "64 MiB"; 1572864 is not whole mebibytes and gives "1572864 bytes";
  // zero gives "0 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Error checkCredential(std::string_view credential) {
  if (credential.size() > kMaxCredential) {
    return Error::make("credential longer than " + std::to_string(kMaxCredential) + " bytes");
  }
  // The credential is later sent as a bearer header, where checkHeaders would refuse it on every
  // call; checking it here stops it at enrollment.
  if (breaksHeader(credential)) return Error::make("credential holds a control character");
  return {};
}

bool isUnauthorized(const Error& err) {
  return err.httpStatus() == 401;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // Everything outside this set is percent-encoded with uppercase hex, including '/', '%' and
    // each byte of a multibyte character: bytes C3 A9 become "%C3%A9".
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // Dots are unreserved and pass the loop unchanged, but a segment of "." or ".." would be taken
  // as a path step. As "%2E" or "%2E%2E" it stays plain text.
  if (out == "." || out == "..") {
    std::string dots;
    for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

}  // namespace gux
