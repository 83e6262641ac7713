// Adds a DER certificate to the machine's trusted root store, so the agent
// trusts a test portal's certificate authority.
//
//   import_ca FILE.der       exit 0 on success
#include <windows.h>
// windows.h first
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "base/fileio.h"
#include "base/text.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::fprintf(stderr, "usage: import_ca FILE.der\n");
    return 2;
  }
  gux::Result<std::string> der = gux::readFile(gux::narrow(argv[1]));
  if (!der.ok()) {
    std::fprintf(stderr, "import_ca: %s\n", der.err.message().c_str());
    return 1;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    std::fprintf(stderr, "import_ca: open LocalMachine\\Root: error %lu\n", GetLastError());
    return 1;
  }
  BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.value.data()),
      static_cast<DWORD>(der.value.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD code = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "import_ca: add certificate: error 0x%lx\n", code);
    return 1;
  }
  return 0;
}
