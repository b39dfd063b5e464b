// A loopback HTTP/1.1 server for client tests: answers each request with the next scripted
// response (the last one repeats) and records what it received. One connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::store::testing {

struct ScriptedResponse {
  int status = 200;
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;
  bool hang = false;    // read the request, then never answer
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptedResponse> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The head (request line and headers) of every request received.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(fd_)) {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      handle(conn);
      close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    while (wait_readable(conn)) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      std::size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        std::size_t length = 0;
        if (auto cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        if (data.size() < head_end + 4 + length) break;
        data.erase(0, head_end + 4 + length);
        ScriptedResponse r;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(head);
          r = script_[std::min(next_++, script_.size() - 1)];
        }
        if (r.hang) {
          while (wait_readable(conn) && read(conn, buf, sizeof buf) > 0) {
          }
          return;
        }
        const std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n" + r.headers +
                                "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        if (write(conn, out.data(), out.size()) < 0) return;
      }
    }
  }

  std::vector<ScriptedResponse> script_;
  std::size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace korvel::store::testing
