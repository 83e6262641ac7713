// The uninstall job with stand-ins for sc, a service's executable, msiexec and
// PowerShell on the search path: real programs that show what they were given.
#include "jobs/uninstall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fileio.h"
#include "jobs/msi_products.h"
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
    // Products are no longer looked up through PowerShell: it must not run.
    script("powershell", "touch " + dir_ + "/powershell-ran\n");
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
  struct Case {
    std::string name;
    std::string payload;
    json document;
    std::string error;  // the returned error's text, or its start when it ends in "..."
  } cases[] = {
      {"missing payload", "", {{"error", "bad payload"}}, "bad payload: ..."},
      {"service of the wrong type",
       R"({"service": ["x"]})",
       {{"error", "bad payload"}},
       "bad payload: ..."},
      {"empty object", "{}", {{"error", "no uninstall method in payload"}}, "no uninstall method"},
      {"service wins over msiName",
       R"({"service":"GoodSvc","args":"  /S \t--quiet   x ","msiName":"Acme"})",
       {{"output", "good:3 [/S] [--quiet] [x]"}},
       ""},
      {"service without args", R"({"Service":"GoodSvc"})", {{"output", "good:0"}}, ""},
      {"unknown service, msiName not tried",
       R"({"service":"NoSuch","msiName":"Acme"})",
       {{"error", "service not found: NoSuch"}},
       "service NoSuch not found"},
      {"service executable fails",
       R"({"service":"BadSvc"})",
       {{"output", "bad: refusing"}, {"error", "exit status 1"}},
       "exit status 1"},
      // The POSIX stand-in lists no products: nothing to remove is a success.
      {"product name as data",
       json{{"msiName", "O'Neil \"Q\" $(calc) `x`; 100%_[v]\\"}}.dump(),
       {{"output", ""}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = RunUninstall(c.payload);
    EXPECT_EQ(r.value, c.document) << c.name;
    testing::expectJobError(r.err, c.error, c.name);
    EXPECT_FALSE(pathExists(dir_ + "/powershell-ran")) << c.name;
  }
}

TEST_F(UninstallJob, AServiceUninstallerPastItsLimitIsEnded) {
  script("hangs.sh", "echo removing; sleep 300\n");
  script("sc", "printf 'SERVICE_NAME: %s\\n        BINARY_PATH_NAME   : %s\\n' \"$2\" " + dir_ +
                   "/hangs.sh\n");
  auto r = runUninstallWithin(R"({"service":"HangSvc"})", std::chrono::seconds(1));
  EXPECT_EQ(r.value, (json{{"output", "removing"}, {"error", "timed out after 1s"}}));
  EXPECT_EQ(r.err.message(), "timed out after 1s");
}

TEST_F(UninstallJob, MatchingProductsAreRemovedOneAfterAnother) {
  // msiexec notes each call; one product fails to go and one hangs.
  script("msiexec", "echo \"$*\" >> " + dir_ +
                        "/msiexec.log\n"
                        "case \"$2\" in\n"
                        "  {FAIL}) echo 'removal failed'; exit 67;;\n"
                        "  {HANG}) echo 'hanging'; sleep 300;;\n"
                        "esac\n");
  const std::vector<MsiProduct> installed = {
      {"{A}", "Acme Agent"},      {"{B}", "Other Tool"},   {"{FAIL}", "ACME agent helper"},
      {"{A}", "Acme Agent"},      {"{C}", "acme agent 2"}, {"{D}", "Acme"},
      {"{HANG}", "Acme Agent X"}, {"{E}", "Acme Agent Y"},
  };
  struct Case {
    std::string name;
    std::vector<std::string> calls;
    json document;
    std::string error;
  } cases[] = {
      {"Acme Agent",
       {"/x {A} /qn /norestart", "/x {FAIL} /qn /norestart", "/x {C} /qn /norestart",
        "/x {HANG} /qn /norestart"},
       {{"output", "removal failed\nhanging"}, {"error", "timed out after 1s"}},
       "timed out after 1s"},
      {"acme agent 2", {"/x {C} /qn /norestart"}, {{"output", ""}}, ""},
      // A failed removal does not fail the job, as msiexec's codes never did.
      {"Acme Agent Help", {"/x {FAIL} /qn /norestart"}, {{"output", "removal failed"}}, ""},
      {"Nothing Like It", {}, {{"output", ""}}, ""},
  };
  for (const auto& c : cases) {
    ignoreError(removeFile(dir_ + "/msiexec.log"), "absent before the first case");
    auto r = removeMsiProducts(installed, c.name, std::chrono::seconds(1));
    EXPECT_EQ(r.value, c.document) << c.name;
    testing::expectJobError(r.err, c.error, c.name);
    auto log = readFile(dir_ + "/msiexec.log");
    std::vector<std::string> calls;
    std::string line;
    for (char ch : log.value) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      calls.push_back(line);
      line.clear();
    }
    EXPECT_EQ(calls, c.calls) << c.name;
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
      {"msiName", "Acme ", "Agent", false, {{"output", ""}}},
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
      } else {
        EXPECT_EQ(r.value, f.clean) << name;
        EXPECT_FALSE(r.err) << name << ": " << r.err.message();
      }
      EXPECT_FALSE(pathExists(dir_ + "/powershell-ran")) << name;
    }
  }
}

TEST(Uninstall, ProductNamesMatchFromTheirStartWithoutRegardToCase) {
  struct Case {
    std::string name, start;
    bool matches;
  } cases[] = {
      {"Acme Agent", "Acme Agent", true},
      {"Acme Agent 2.1 (x64)", "Acme Agent", true},
      {"ACME AGENT", "acme agent", true},
      {"Acme", "Acme Agent", false},
      {"The Acme Agent", "Acme", false},  // the start only
      {"Acme Agent", "Acme Agent ", false},
      // The wildcards of LIKE are plain characters here.
      {"100% Tool", "100%", true},
      {"100 Tool", "100%", false},
      {"a_b", "a_b", true},
      {"axb", "a_b", false},
      {"[x] Tool", "[x]", true},
      {"x Tool", "[x]", false},
      {"C:\\dir\\tool", "C:\\dir", true},
      {"O'Neil", "o'neil", true},
      // Letters beyond ASCII fold too; other characters stay themselves.
      {"Ärzte Suite", "ärzte", true},
      {"ÿ Tool", "Ÿ", true},
      {"Łódź Agent", "łÓDŹ", true},
      {"Антивирус", "АНТИвирус", true},
      {"Σύστημα", "σύστημα", true},
      {"Straße", "STRASSE", false},
      {"Agent", "Agënt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msiNameMatches(c.name, c.start), c.matches) << c.name << " / " << c.start;
  }
}

}  // namespace
}  // namespace gux
