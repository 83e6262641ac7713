// A loopback server that answers every connection with fixed raw bytes, for
// answers the portal double cannot give: cut chunked bodies, trickling headers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace gux::testing {

// A TCP socket bound to a free loopback port; the port goes to `port`.
inline int bindLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return s;
}

class RawServer {
 public:
  // Sends `answer` in pieces of `piece` bytes (0: all at once) with `pause`
  // between them, then closes the connection.
  explicit RawServer(std::string answer, size_t piece = 0,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), piece_(piece ? piece : answer_.size() + 1), pause_(pause) {
    fd_ = bindLoopback(&port_);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }

  // Reads the request's headers and as much body as Content-Length announces.
  void readRequest(int c) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    while (!stop_) {
      if (!readable(c)) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, size_t(n));
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t length = cl != std::string::npos && cl < end ? std::stoul(got.substr(cl + 16)) : 0;
        want = end + 4 + length;
      }
      if (want != std::string::npos && got.size() >= want) return;
    }
  }

  void answer(int c) {
    for (size_t off = 0; off < answer_.size() && !stop_; off += piece_) {
      if (off > 0) {
        auto until = std::chrono::steady_clock::now() + pause_;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      std::string part = answer_.substr(off, piece_);
      if (send(c, part.data(), part.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  void serve() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      readRequest(c);
      answer(c);
      close(c);
    }
  }

  std::string answer_;
  size_t piece_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A loopback port nobody listens on.
inline int closedPort() {
  int port = 0;
  close(bindLoopback(&port));
  return port;
}

}  // namespace gux::testing
