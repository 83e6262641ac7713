// The uninstall job with stand-ins for sc, a service's executable and
// PowerShell on the search path: real programs that show what they were given.
#include "jobs/uninstall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fileio.h"
#include "support/job_checks.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;

class UninstallJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // sc qc NAME knows two services; anything else fails as Windows' sc does.
    script(
        "sc",
        "if [ \"$1\" = qc ]; then case \"$2\" in\n"
        "  GoodSvc) exe=" +
            dir_ +
            "/good.sh;;\n"
            "  BadSvc) exe=" +
            dir_ +
            "/bad.sh;;\n"
            "  *) echo 'OpenService FAILED 1060'; exit 36;;\n"
            "esac\n"
            "printf 'SERVICE_NAME: %s\\n        BINARY_PATH_NAME   : %s\\n' \"$2\" \"$exe\"; fi\n");
    script("good.sh", "printf 'good:%d' $#; for a in \"$@\"; do printf ' [%s]' \"$a\"; done\n");
    script("bad.sh", "echo 'bad: refusing'; exit 1\n");
    // Shows its arguments and the variable the fixed command reads.
    script("powershell", "touch " + dir_ +
                             "/powershell-ran\n"
                             "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                             "printf '\\nname=%s\\n' \"$GUX_MSI_NAME_LIKE\"\n"
                             "case \"$GUX_MSI_NAME_LIKE\" in Broken*) exit 2;; esac\n");
    oldPath_ = getenv("PATH");
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  void script(const std::string& name, const std::string& body) {
    ASSERT_FALSE(writeFileAtomic(dir_ + "/" + name, "#!/bin/sh\n" + body, kModeProgram));
  }

  testing::TempDir tmp_{"gux-uninstall"};
  const std::string dir_ = tmp_.path;
  std::string oldPath_;
};

TEST_F(UninstallJob, OutcomeTable) {
  const std::string shellArgs =
      "[-NoProfile][-NonInteractive][-Command][" + std::string(kMsiUninstallCommand) + "]\nname=";
  struct Case {
    std::string name;
    std::string payload;
    json document;
    std::string error;  // the returned error's text, or its start when it ends in "..."
    bool shellRan;
  } cases[] = {
      {"missing payload", "", {{"error", "bad payload"}}, "bad payload: ...", false},
      {"service of the wrong type",
       R"({"service": ["x"]})",
       {{"error", "bad payload"}},
       "bad payload: ...",
       false},
      {"empty object",
       "{}",
       {{"error", "no uninstall method in payload"}},
       "no uninstall method",
       false},
      {"service wins over msiName",
       R"({"service":"GoodSvc","args":"  /S \t--quiet   x ","msiName":"Acme"})",
       {{"output", "good:3 [/S] [--quiet] [x]"}},
       "",
       false},
      {"service without args", R"({"Service":"GoodSvc"})", {{"output", "good:0"}}, "", false},
      {"unknown service, msiName not tried",
       R"({"service":"NoSuch","msiName":"Acme"})",
       {{"error", "service not found: NoSuch"}},
       "service NoSuch not found",
       false},
      {"service executable fails",
       R"({"service":"BadSvc"})",
       {{"output", "bad: refusing"}, {"error", "exit status 1"}},
       "exit status 1",
       false},
      {"product name as data",
       json{{"msiName", "O'Neil \"Q\" $(calc) `x`; 100%_[v]\\"}}.dump(),
       {{"output", shellArgs + "O\\'Neil \"Q\" $(calc) `x`; 100[%][_][[]v]\\\\"}},
       "",
       true},
      {"shell fails",
       R"({"msiName":"Broken"})",
       {{"output", shellArgs + "Broken"}, {"error", "exit status 2"}},
       "exit status 2",
       true},
  };
  for (const auto& c : cases) {
    ignoreError(removeFile(dir_ + "/powershell-ran"), "absent before the first case");
    auto r = RunUninstall(c.payload);
    EXPECT_EQ(r.value, c.document) << c.name;
    testing::expectJobError(r.err, c.error, c.name);
    EXPECT_EQ(pathExists(dir_ + "/powershell-ran"), c.shellRan) << c.name;
  }
}

TEST_F(UninstallJob, ControlCharactersInStringsPassedOnAreRefused) {
  // Each string the job passes on, with a character put into its middle. A
  // tab only separates words in args, which is split at white space.
  struct Field {
    std::string key, before, after;
    bool words;
    json clean;  // what the job gives when the string passes
  } fields[] = {
      {"service", "Good", "Svc", false, {{"output", "good:2 [/S] [x]"}}},
      {"args", "/S ", "x", true, {{"output", "good:2 [/S] [x]"}}},
      {"msiName", "Acme ", "Agent", false, {}},
  };
  const std::string chars[] = {std::string(1, '\0'), "\r", "\n", "\x1f", "\x7f", "\t", ""};
  for (const Field& f : fields) {
    for (const std::string& c : chars) {
      json payload = f.key == "msiName" ? json{{"msiName", "Acme Agent"}}
                                        : json{{"service", "GoodSvc"}, {"args", "/S x"}};
      payload[f.key] = f.before + c + f.after;
      const std::string name = f.key + " with char " + std::to_string(c.empty() ? -1 : int(c[0]));
      ignoreError(removeFile(dir_ + "/powershell-ran"), "absent before the case");
      auto r = RunUninstall(payload.dump());
      bool refused = !c.empty() && !(f.words && c == "\t");
      if (refused) {
        EXPECT_EQ(r.value, (json{{"error", "bad payload"}})) << name;
        EXPECT_EQ(r.err.message(), "bad payload: " + f.key + " holds a control character") << name;
      } else if (f.key == "msiName") {
        EXPECT_FALSE(r.err) << name << ": " << r.err.message();
        std::string output = r.value["output"];
        EXPECT_TRUE(output.ends_with("\nname=Acme " + c + "Agent")) << name << ": " << output;
      } else {
        EXPECT_EQ(r.value, f.clean) << name;
        EXPECT_FALSE(r.err) << name << ": " << r.err.message();
      }
      EXPECT_EQ(pathExists(dir_ + "/powershell-ran"), !refused && f.key == "msiName") << name;
    }
  }
}

TEST(Uninstall, WqlLikeLiteral) {
  struct Case {
    std::string name, literal;
  } cases[] = {
      {"Acme Agent", "Acme Agent"},
      {"C:\\dir", "C:\\\\dir"},
      {"O'Neil", "O\\'Neil"},
      {"100%", "100[%]"},
      {"a_b", "a[_]b"},
      {"[x]", "[[]x]"},
      {"\\'", "\\\\\\'"},
      {"\"$(calc)`;", "\"$(calc)`;"},  // PowerShell's specials are plain text in WQL
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wqlLikeLiteral(c.name), c.literal) << c.name;
}

TEST(Uninstall, FixedCommandReadsTheNameFromItsVariable) {
  const std::string cmd = kMsiUninstallCommand;
  // The only way the name gets in: the variable, inside the filter's literal.
  EXPECT_NE(cmd.find("\"Name LIKE '\" + $env:" + std::string(kMsiNameVariable) + " + \"%'\""),
            std::string::npos)
      << cmd;
  for (const char* part : {"Get-CimInstance -ClassName Win32_Product", "ForEach-Object",
                           "'/x', $_.IdentifyingNumber, '/qn', '/norestart'", "-Wait",
                           "$ErrorActionPreference = 'Stop'",
                           // msiexec from the system directory, not wherever PATH finds one
                           "(Join-Path ([Environment]::SystemDirectory) 'msiexec.exe')"}) {
    EXPECT_NE(cmd.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace gux
