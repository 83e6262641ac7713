/*
 * Asks WinVerifyTrust whether a file carries a trusted Authenticode signature, with no user
 * interface and no network revocation fetches. On success the still-open verified state yields the
 * leaf signer certificate, whose encoded bytes are hashed into the thumbprint; on failure the
 * status becomes a short readable problem. The state is closed after either outcome.
 */
#include <windows.h>
// windows.h first
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>

#include "base/sha256.h"
#include "base/text.h"
#include "jobs/signature.h"

namespace gux {
namespace {

// WinVerifyTrust's answers as short texts; the code is kept for the rest.
std::string trustProblem(LONG status) {
  struct Known {
    LONG code;
    const char* text;
  };
  static const Known known[] = {
      {LONG(TRUST_E_NOSIGNATURE), "not signed"},
      {LONG(TRUST_E_BAD_DIGEST), "the file does not match its signature"},
      {LONG(CERT_E_UNTRUSTEDROOT), "untrusted root certificate"},
      {LONG(CERT_E_CHAINING), "certificate chain incomplete"},
      {LONG(CERT_E_EXPIRED), "certificate expired"},
      {LONG(CERT_E_REVOKED), "certificate revoked"},
      {LONG(CERT_E_WRONG_USAGE), "certificate not for code signing"},
      {LONG(TRUST_E_EXPLICIT_DISTRUST), "certificate explicitly distrusted"},
      {LONG(TRUST_E_SUBJECT_NOT_TRUSTED), "not trusted"},
      {LONG(TRUST_E_SUBJECT_FORM_UNKNOWN), "not a signable file"},
  };
  char code[16];
  // The status is printed as 8 hex digits after conversion to unsigned, so a negative code shows
  // as its bit pattern rather than with a minus sign.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  for (const Known& k : known) {
    if (k.code == status) return std::string(k.text) + " (" + code + ")";
  }
  return "WinVerifyTrust " + std::string(code);
}

// The SHA-256 of the certificate that signed the file, from the verified state.
std::string signerThumbprint(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (!provider) return "";
  // Index 0 picks the first signer and, below, the first certificate of its chain, the one that
  // signed the file.
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (!signer) return "";
  CRYPT_PROVIDER_CERT* leaf = WTHelperGetProvCertFromChain(signer, 0);
  if (!leaf || !leaf->pCert) return "";
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(leaf->pCert->pbCertEncoded),
                                    leaf->pCert->cbCertEncoded));
}

}  // namespace

SignatureCheck checkSignature(const std::string& path) {
  std::wstring wide = widen(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // VERIFY keeps the state data open so the signer can be read after the call; the CLOSE action
  // below must release it.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // A service must not wait on the network for revocation lists.
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = WinVerifyTrust(noUser, &action, &data);

  SignatureCheck check;
  if (status == ERROR_SUCCESS) {
    check.thumbprint = signerThumbprint(data.hWVTStateData);
    check.valid = true;
  } else {
    check.problem = trustProblem(status);
  }
  // Closed on both outcomes; the thumbprint was already copied out of the state.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(noUser, &action, &data);
  return check;
}

}  // namespace gux
