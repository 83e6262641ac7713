/*
 * Writes a zip archive into one in-memory string. Each add appends a member's local header and
 * bytes at once and remembers an Entry holding its CRC, sizes and header offset. finish then
 * appends the central directory built from those entries and the end record, moves the buffer out
 * and clears the entries, so add must come before finish. archiveComment reads the comment back
 * from a file's last bytes by finding an end record that ends exactly where they do. Every
 * multi-byte field is little-endian, as put16, put32, get16 and get32 write and read it.
 */
#include "diagnose/zip_writer.h"

#include <zlib.h>

#include <chrono>
#include <limits>

namespace gux {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndRecordSig = 0x06054b50;
// This is the fixed part of the end record; the archive comment follows it.
constexpr size_t kEndRecordSize = 22;
// Version 2.0, the one deflate needs; made by MS-DOS, so no host attributes.
constexpr uint16_t kVersion = 20;
// Bit 11: names (and the comment) are UTF-8.
constexpr uint16_t kUtf8Names = 0x0800;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v & 0xffff));
  put16(out, uint16_t(v >> 16));
}

uint32_t get32(std::string_view in, size_t at) {
  // The caller must leave at least four bytes after `at` (two for get16); archiveComment keeps at
  // + 22 within the tail.
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(in[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

uint16_t get16(std::string_view in, size_t at) {
  auto b = [&](size_t i) { return uint16_t(static_cast<unsigned char>(in[at + i])); };
  return uint16_t(b(0) | b(1) << 8);
}

bool fits32(size_t n) {
  // The test is strictly below the 32-bit maximum, so 0xffffffff itself is refused.
  return n < std::numeric_limits<uint32_t>::max();
}

// Raw deflate (no zlib header), as zip stores it.
Result<std::string> deflateRaw(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error::make("deflate: " + std::string(zs.msg ? zs.msg : "cannot start"));
  }
  // deflateBound gives the largest possible output for this input size, so the whole input goes
  // into one buffer and one call.
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The output is cut to the bytes actually written before deflateEnd frees the stream.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // deflateBound's room is enough for one Z_FINISH call.
  if (rc != Z_STREAM_END) return Error::make("deflate: error " + std::to_string(rc));
  return out;
}

}  // namespace

DosTime dosTime(int64_t unixTime) {
  using namespace std::chrono;
  constexpr int64_t k1980 = 315532800;  // 1980-01-01T00:00:00Z
  sys_seconds t{seconds(unixTime < k1980 ? k1980 : unixTime)};
  sys_days day = floor<days>(t);
  year_month_day d{day};
  hh_mm_ss hms{t - day};
  DosTime out;
  // The year is counted from 1980 in the top bits, then the month and day. For 1980-01-01 00:00:11
  // UTC the date is 0<<9 | 1<<5 | 1 = 33 and the time is 11/2 = 5, because seconds are stored in
  // two-second steps and an odd second rounds down.
  out.date = uint16_t((int(d.year()) - 1980) << 9 | unsigned(d.month()) << 5 | unsigned(d.day()));
  out.time =
      uint16_t(hms.hours().count() << 11 | hms.minutes().count() << 5 | hms.seconds().count() / 2);
  return out;
}

Error ZipWriter::add(std::string_view name, std::string_view data, int64_t unixTime) {
  // The checks run before compressing: the name length and the member count go into 16-bit fields,
  // and the sizes into 32-bit fields.
  if (name.size() > 0xffff || entries_.size() >= 0xffff || !fits32(data.size())) {
    return Error::make("zip: member " + std::string(name) + " too large");
  }
  auto packed = deflateRaw(data);
  if (!packed.ok()) return wrap("zip: " + std::string(name), packed.err);
  Entry e;
  e.name = std::string(name);
  // A member is stored as it is when deflate does not make it smaller, so empty, tiny or already
  // compressed data costs no more than its size.
  e.method = packed.value.size() < data.size() ? kDeflated : kStored;
  std::string_view body = e.method == kDeflated ? std::string_view(packed.value) : data;
  DosTime t = dosTime(unixTime);
  e.time = t.time;
  e.date = t.date;
  // The CRC is always taken over the uncompressed data; crc32(0, nullptr, 0) is zlib's initial
  // value.
  e.crc = uint32_t(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  e.packedSize = uint32_t(body.size());
  e.size = uint32_t(data.size());
  // 30 is the fixed size of a local header. This check keeps both this member's offset and its end
  // within 32 bits.
  if (!fits32(out_.size() + 30 + name.size() + body.size())) {
    return Error::make("zip: archive too large at " + e.name);
  }
  // This is where the local header starts; the central directory points back to it.
  e.offset = uint32_t(out_.size());

  put32(out_, kLocalHeaderSig);
  put16(out_, kVersion);
  put16(out_, kUtf8Names);
  put16(out_, e.method);
  put16(out_, e.time);
  put16(out_, e.date);
  put32(out_, e.crc);
  put32(out_, e.packedSize);
  put32(out_, e.size);
  put16(out_, uint16_t(name.size()));
  put16(out_, 0);  // no extra field
  out_ += name;
  out_ += body;
  entries_.push_back(std::move(e));
  return {};
}

Result<std::string> ZipWriter::finish(std::string_view comment) {
  if (comment.size() > 0xffff) return Error::make("zip: comment too long");
  const size_t directoryStart = out_.size();
  // Each central record repeats the local header's fields and adds the offset, so entries_ must
  // match out_ member for member.
  for (const Entry& e : entries_) {
    put32(out_, kCentralHeaderSig);
    put16(out_, kVersion);  // made by
    put16(out_, kVersion);  // needed to extract
    put16(out_, kUtf8Names);
    put16(out_, e.method);
    put16(out_, e.time);
    put16(out_, e.date);
    put32(out_, e.crc);
    put32(out_, e.packedSize);
    put32(out_, e.size);
    put16(out_, uint16_t(e.name.size()));
    put16(out_, 0);  // extra field
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk number
    put16(out_, 0);  // internal attributes
    put32(out_, 0);  // external attributes
    put32(out_, e.offset);
    out_ += e.name;
  }
  // The check is made after the directory is written, because the end record stores the
  // directory's size and start in 32 bits.
  if (!fits32(out_.size() + kEndRecordSize + comment.size())) {
    return Error::make("zip: archive too large");
  }
  const size_t directorySize = out_.size() - directoryStart;
  put32(out_, kEndRecordSig);
  put16(out_, 0);  // this disk
  put16(out_, 0);  // the directory's disk
  // The entries on this disk and the total are the same count, which add keeps below 0xffff.
  put16(out_, uint16_t(entries_.size()));
  put16(out_, uint16_t(entries_.size()));
  put32(out_, uint32_t(directorySize));
  put32(out_, uint32_t(directoryStart));
  put16(out_, uint16_t(comment.size()));
  out_ += comment;
  entries_.clear();
  // The buffer is moved out, so a later finish starts from empty.
  return std::move(out_);
}

std::optional<std::string> archiveComment(std::string_view tail) {
  if (tail.size() < kEndRecordSize) return std::nullopt;
  // The end record sits where its comment length makes it end with the file.
  for (size_t at = tail.size() - kEndRecordSize;; --at) {
    if (get32(tail, at) == kEndRecordSig &&
        at + kEndRecordSize + get16(tail, at + 20) == tail.size()) {
      return std::string(tail.substr(at + kEndRecordSize));
    }
    // at == 0 stops the unsigned counter from wrapping. The second test stops the scan once the
    // end is further away than a record with the longest possible comment (0xffff bytes).
    if (at == 0 || tail.size() - at > kEndRecordSize + 0xffff) return std::nullopt;
  }
}

}  // namespace gux
