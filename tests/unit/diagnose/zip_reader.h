// Reads a zip file back with Python's zipfile, a reader that shares nothing
// with the agent's writer: each member's bytes, flags, method and date, the
// archive's comment, and what testzip finds (every member's CRC checked).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace gux::testing {

struct ZipMember {
  std::string name;
  std::string data;
  int flags = 0;
  int method = 0;
  std::array<int, 6> date{};  // year, month, day, hour, minute, second
};

struct ZipContents {
  std::vector<ZipMember> members;
  std::string comment;
  std::string firstBad;  // testzip's first member with a bad CRC; "" when none
  bool read = false;     // false when zipfile could not open the file

  const ZipMember* find(const std::string& name) const {
    for (const ZipMember& m : members) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
};

inline constexpr char kZipDump[] = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    out = {"comment": z.comment.hex(), "bad": z.testzip(), "members": [
        {"name": i.filename, "data": z.read(i).hex(), "flags": i.flag_bits,
         "method": i.compress_type, "date": list(i.date_time)} for i in z.infolist()]}
with open(sys.argv[2], "w") as f:
    json.dump(out, f)
)";

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline ZipContents readZip(const std::string& path) {
  ZipContents zip;
  TempDir tmp("gux-zipdump");
  auto run = runProgram("/usr/bin/python3", {"-c", kZipDump, path, tmp / "dump.json"});
  if (!run.ok()) {
    ADD_FAILURE() << "zipfile cannot read " << path << ": " << run.value;
    return zip;
  }
  auto dump = nlohmann::json::parse(readFile(tmp / "dump.json").value);
  zip.read = true;
  zip.comment = fromHex(dump["comment"].get<std::string>());
  zip.firstBad = dump["bad"].is_null() ? "" : dump["bad"].get<std::string>();
  for (const auto& m : dump["members"]) {
    ZipMember member{m["name"], fromHex(m["data"].get<std::string>()), m["flags"], m["method"]};
    for (size_t i = 0; i < 6; ++i) member.date[i] = m["date"][i];
    zip.members.push_back(std::move(member));
  }
  return zip;
}

}  // namespace gux::testing
