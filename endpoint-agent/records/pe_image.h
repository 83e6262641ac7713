// The parts of a Windows executable's layout that a stamp touches: the
// certificate table (where a signed copy carries its stamp) and the checksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gux {

// Where an executable's certificate table sits (the security data directory).
struct PeLayout {
  size_t checksumOffset = 0;  // file offset of the optional header's CheckSum
  size_t securityEntry = 0;   // file offset of the security directory entry
  uint32_t certOffset = 0;    // file offset of the certificate table (0: unsigned)
  uint32_t certSize = 0;      // its size in bytes
  bool signedExe() const { return certOffset != 0 && certSize != 0; }
};
Result<PeLayout> readPeLayout(std::string_view file);

// The standard PE image checksum, with the CheckSum field counted as zero.
uint32_t peChecksum(std::string_view file, size_t checksumOffset);

// The offset of the last entry of a signed executable's certificate table.
Result<size_t> lastCertEntry(std::string_view file, const PeLayout& pe);
// Where the signature of the certificate entry at `entry` ends (a DER
// SEQUENCE after the 8-byte entry header): a stamp inside the table lies after it.
Result<size_t> signatureEnd(std::string_view file, size_t entry);

// Little-endian fields of the headers.
uint32_t readLe32(std::string_view file, size_t at);
void writeLe32(std::string& file, size_t at, uint32_t value);

// `exe` as it was before it was stamped: every trailer at its end taken off.
// An unsigned executable loses the bytes; a signed one with the stamp inside
// its certificate table gets the table, its last entry and the checksum back
// to their unstamped values, so its signature still holds. An executable
// without a stamp comes back unchanged.
Result<std::string> unstampExecutable(std::string_view exe);

}  // namespace gux
