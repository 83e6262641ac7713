// The zip container of the support bundle, over zlib's deflate and CRC-32:
// local headers, the central directory and its end record. No zip64, so an
// archive stays under 4 GiB and 65535 members, far above what a bundle holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gux {

// A zip archive built in memory.
class ZipWriter {
 public:
  // Adds a member named `name` (UTF-8, and flagged so), deflated unless that
  // would not make it smaller, dated `unixTime` as an MS-DOS time in UTC.
  Error add(std::string_view name, std::string_view data, int64_t unixTime);
  // The archive: the members, the central directory and the end record
  // carrying `comment`.
  Result<std::string> finish(std::string_view comment);

 private:
  struct Entry {
    std::string name;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc = 0;
    uint32_t packedSize = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };
  std::string out_;
  std::vector<Entry> entries_;
};

// The MS-DOS date and time fields of a moment in UTC; times before 1980 are
// 1980-01-01 00:00:00, the earliest that can be written.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosTime dosTime(int64_t unixTime);

// The comment of the archive whose last bytes are `tail`, when they end with a
// zip end record; none otherwise.
std::optional<std::string> archiveComment(std::string_view tail);

}  // namespace gux
