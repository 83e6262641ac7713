// Runs the portal double (tests/portal/portal.py) on loopback for one test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "portal/http.h"

extern char** environ;

namespace gux::testing {

class PortalDouble {
 public:
  // Over plain http, or also over https (https://localhost:PORT, its
  // certificate from a CA of its own, which nothing trusts unless told to).
  enum class Tls { kWithout, kWith };

  explicit PortalDouble(Tls tls = Tls::kWithout) {
    char tmpl[] = "/tmp/gux-portal-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string ready = dir_ + "/ready.json";
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(GUX_SOURCE_DIR) + "/tests/portal/portal.py",
        "--http-port",      "0",
        "--ready-file",     ready};
    if (tls == Tls::kWith) {
      args.insert(args.end(), {"--https-port", "0", "--tls-dir", dir_ + "/tls"});
    } else {
      args.push_back("--no-https");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/portal.log").c_str(),
                                     O_WRONLY | O_CREAT, 0644);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The double writes its ready file once it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(ready);
      std::string line;
      auto info =
          std::getline(in, line) ? nlohmann::json::parse(line, nullptr, false) : nlohmann::json();
      if (info.is_object() && info.contains("http_url")) {
        url_ = info["http_url"].get<std::string>();
        if (tls == Tls::kWith) {
          httpsUrl_ = info["https_url"].get<std::string>();
          caPem_ = info["ca_pem"].get<std::string>();
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "portal double did not start";
  }

  ~PortalDouble() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  const std::string& url() const { return url_; }
  // With Tls::kWith: the https URL, and the CA file that makes it trusted.
  const std::string& httpsUrl() const { return httpsUrl_; }
  const std::string& caPem() const { return caPem_; }

  // POSTs a control message (see tests/portal/README.md).
  void control(const std::string& what, const nlohmann::json& body) {
    HttpClient hc;
    hc.timeout = std::chrono::seconds(10);
    auto r = hc.send({"POST", url_ + "/_portal/" + what, {}, body.dump()});
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_EQ(r.value.status, 200) << what << ": " << r.value.body;
  }

  // Queues a one-shot answer for a route ("enroll", "checkin", "result", "download").
  void respond(const std::string& route, int status, const std::string& body) {
    control("respond", {{"route", route}, {"status", status}, {"body", body}});
  }

  // Serves `data` at `path` (any GET of it, query ignored).
  void addFile(const std::string& path, const std::string& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < data.size(); i += 3) {
      uint32_t n = uint32_t(uint8_t(data[i])) << 16;
      if (i + 1 < data.size()) n |= uint32_t(uint8_t(data[i + 1])) << 8;
      if (i + 2 < data.size()) n |= uint8_t(data[i + 2]);
      b64 += kAlphabet[(n >> 18) & 63];
      b64 += kAlphabet[(n >> 12) & 63];
      b64 += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
      b64 += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    }
    control("files", {{"path", path}, {"data_b64", b64}});
  }

  // Every request the agent made, in order.
  nlohmann::json requests(const std::string& route = "") {
    HttpClient hc;
    hc.timeout = std::chrono::seconds(10);
    auto r = hc.send(
        {"GET", url_ + "/_portal/requests" + (route.empty() ? "" : "?route=" + route), {}, ""});
    if (!r.ok()) return nlohmann::json::array();
    return nlohmann::json::parse(r.value.body);
  }

  static std::string header(const nlohmann::json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      std::string n = h[0];
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return h[1];
    }
    return "<absent>";
  }

 private:
  std::string dir_;
  std::string url_, httpsUrl_, caPem_;
  pid_t pid_ = -1;
};

}  // namespace gux::testing
