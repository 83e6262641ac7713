/*
 * Reads the few PE header fields a stamp touches and strips stamps from an executable.
 * readPeLayout checks the MZ and PE signatures and picks PE32 or PE32+ offsets from the optional
 * header's magic. It then records where CheckSum, the security directory entry and the certificate
 * table lie. unstampExecutable loops on stampSize: an unsigned copy is just truncated. For a
 * signed one whose table ends at the stamp, lastCertEntry and signatureEnd first confirm the stamp
 * lies after the signature. Only then are the directory size, the last entry's length and the
 * checksum rewritten.
 */
#include "records/pe_image.h"

#include "records/trailer.h"

namespace gux {
namespace {

// No bounds check: every caller has already shown that at+1 lies inside d.
uint32_t readLe16(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8;
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
size_t align8(size_t n) {
  return (n + 7) & ~size_t(7);
}

Error malformed(std::string_view what) {
  return Error::make("not a PE executable: " + std::string(what));
}

}  // namespace

uint32_t readLe32(std::string_view file, size_t at) {
  return readLe16(file, at) | readLe16(file, at + 2) << 16;
}

void writeLe32(std::string& file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = char(uint8_t(value >> (8 * i)));
}

Result<PeLayout> readPeLayout(std::string_view file) {
  // 0x40 bytes is the DOS header, so the e_lfanew field at 0x3c can be read.
  if (file.size() < 0x40 || file.substr(0, 2) != "MZ") return malformed("no MZ header");
  size_t pe = readLe32(file, 0x3c);
  // The pe > size test comes first so the subtraction cannot wrap; 24 bytes are the 4-byte
  // signature and the 20-byte COFF header.
  if (pe > file.size() || file.size() - pe < 24 ||
      file.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return malformed("no PE signature");
  size_t coff = pe + 4;
  size_t optSize = readLe16(file, coff + 16);
  size_t opt = coff + 20;
  // At least 2 bytes are needed to read the optional header's magic below.
  if (optSize < 2 || file.size() - opt < optSize) return malformed("truncated optional header");
  size_t rvaCountAt, dirs;
  switch (readLe16(file, opt)) {
    case 0x10b:
      rvaCountAt = 92, dirs = 96;
      break;  // PE32
    case 0x20b:
      rvaCountAt = 108, dirs = 112;
      break;  // PE32+
    default:
      return malformed("unknown optional header");
  }
  // The security directory is the fifth data directory.
  if (optSize < dirs + 5 * 8 || readLe32(file, opt + rvaCountAt) < 5)
    return malformed("no security directory");
  PeLayout layout;
  // CheckSum sits at offset 64 in both PE32 and PE32+.
  layout.checksumOffset = opt + 64;
  layout.securityEntry = opt + dirs + 4 * 8;
  layout.certOffset = readLe32(file, layout.securityEntry);
  layout.certSize = readLe32(file, layout.securityEntry + 4);
  // The widening to size_t keeps offset plus size from wrapping at 32 bits.
  if (layout.signedExe() && size_t(layout.certOffset) + layout.certSize > file.size())
    return malformed("certificate table runs past the end of the file");
  return layout;
}

uint32_t peChecksum(std::string_view file, size_t checksumOffset) {
  // The CheckSum field itself counts as zero.
  auto byteAt = [&](size_t i) -> uint32_t { return i - checksumOffset < 4 ? 0 : uint8_t(file[i]); };
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint32_t word = byteAt(i);
    // An odd final byte counts as a word's low half: bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204,
    // plus length 3 = 0x0207.
    if (i + 1 < file.size()) word |= byteAt(i + 1) << 8;
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return uint32_t(sum + file.size());
}

Result<size_t> lastCertEntry(std::string_view file, const PeLayout& pe) {
  // Entries start on 8-byte boundaries.
  size_t end = size_t(pe.certOffset) + pe.certSize;
  size_t at = pe.certOffset, last = 0;
  while (at < end) {
    if (end - at < 8) return Error::make("certificate table: truncated entry");
    uint32_t length = readLe32(file, at);
    // A length below 8 would not cover the entry's own header; one past end would leave the table.
    if (length < 8 || length > end - at) return Error::make("certificate table: bad entry length");
    last = at;
    at += align8(length);
  }
  // certOffset is nonzero for a signed file, so last stays 0 only when the loop never ran.
  if (last == 0) return Error::make("certificate table: no entry");
  return last;
}

Result<size_t> signatureEnd(std::string_view file, size_t entry) {
  size_t entryEnd = entry + readLe32(file, entry);
  size_t at = entry + 8;
  // Skips the 8-byte entry header; 0x30 is the DER SEQUENCE tag.
  if (entryEnd - at < 2 || uint8_t(file[at]) != 0x30)
    return Error::make("certificate entry: not a DER sequence");
  uint8_t first = uint8_t(file[at + 1]);
  size_t header = 2, length = first;
  // Long form: the low 7 bits count the length bytes that follow. 30 82 05 1A gives a 4-byte
  // header and length 0x051A.
  if (first & 0x80) {
    size_t digits = first & 0x7f;
    if (digits == 0 || digits > 4 || entryEnd - at < 2 + digits)
      return Error::make("certificate entry: bad DER length");
    length = 0;
    for (size_t i = 0; i < digits; ++i) length = length << 8 | uint8_t(file[at + 2 + i]);
    header += digits;
  }
  if (length > entryEnd - at - header) return Error::make("certificate entry: signature too long");
  return at + header + length;
}

Result<std::string> unstampExecutable(std::string_view exe) {
  auto layout = readPeLayout(exe);
  if (!layout.ok()) return layout.err;
  PeLayout pe = layout.value;
  std::string out(exe);
  bool tableShrunk = false;
  // A copy stamped more than once by appending carries one trailer per stamp.
  for (size_t size = stampSize(out); size != 0; size = stampSize(out)) {
    const size_t start = out.size() - size;
    const size_t certEnd = size_t(pe.certOffset) + pe.certSize;
    if (!pe.signedExe() || start >= certEnd) {
      out.resize(start);  // unsigned, or appended after the table
      continue;
    }
    // A stamp that starts inside the table but does not end with it cannot be removed by shrinking
    // the table.
    if (certEnd != out.size()) return Error::make("a trailer overlaps the certificate table");
    auto last = lastCertEntry(out, pe);
    if (!last.ok()) return last.err;
    auto sigEnd = signatureEnd(out, last.value);
    if (!sigEnd.ok()) return sigEnd.err;
    // Bytes that merely end in the magic inside the signature are no stamp.
    if (start < sigEnd.value) break;
    // The stamp was counted both in the directory's size and in the last entry's length, so both
    // lose the same amount.
    pe.certSize -= uint32_t(size);
    writeLe32(out, pe.securityEntry + 4, pe.certSize);
    writeLe32(out, last.value, readLe32(out, last.value) - uint32_t(size));
    out.resize(start);
    tableShrunk = true;
  }
  // The checksum is rewritten once, after every pass, and only when header fields changed; plain
  // truncation leaves the headers alone.
  if (tableShrunk) writeLe32(out, pe.checksumOffset, peChecksum(out, pe.checksumOffset));
  return out;
}

}  // namespace gux
