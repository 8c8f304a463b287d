#pragma once
// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for client tests:
// it records every request and answers each with the next scripted reply
// (the last one repeats), optionally after a delay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

struct StubReply {
  int status = 200;
  std::string body;
  // The delay is waited out before the head is sent, and stopping the stub cuts it short.
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
  std::string extra_headers;  // whole "Name: value\r\n" lines
  // Only the first `sent_bytes` of the body go out, one byte every
  // `byte_gap`; the connection then stays open without another byte.
  std::size_t sent_bytes = std::string::npos;
  std::chrono::milliseconds byte_gap{0};
};

struct StubRequest {
  std::string method;
  std::string target;
  // When a header name repeats, the last value wins.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class HttpStub {
 public:
  // The address keeps port 0, so bind takes any free port, and getsockname reads back which one it
  // was.
  explicit HttpStub(std::vector<StubReply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The listener is closed only after the serving thread has finished with it.
  ~HttpStub() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // When the stub last sent anything.
  std::chrono::steady_clock::time_point last_sent() const {
    std::lock_guard lock(mutex_);
    return last_sent_;
  }

 private:
  // Waits for `fd` to become readable, giving up when the stub stops.
  bool readable(int fd) {
    // Returns false only once stopping_ is set; a poll timeout or error just tries again.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(listener_)) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // A failed accept is skipped and the loop waits for the next connection.
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    StubRequest request;
    // Keeps reading until the blank line is found and the body is complete; without Content-Length
    // the body is empty. For a head ending at offset 100 with Content-Length 5, it needs 109
    // bytes.
    while (header_end == std::string::npos || data.size() < header_end + 4 + body_length) {
      if (!readable(connection)) return;
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      // If the client closes or fails before the request is complete, the request is dropped
      // without being recorded.
      if (got <= 0) return;
      data.append(buffer, static_cast<std::size_t>(got));
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        request = parse_head(data.substr(0, header_end));
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
          body_length = std::stoul(it->second);
      }
    }
    request.body = data.substr(header_end + 4, body_length);
    StubReply reply;
    {
      std::lock_guard lock(mutex_);
      // Request n receives reply n, and the last reply repeats once they run out. With three
      // replies, the fourth request and every later one get the third. The request is recorded
      // under the same lock, so the index and the list always agree.
      reply = replies_.at(std::min(requests_.size(), replies_.size() - 1));
      requests_.push_back(request);
    }
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Content-Length always states the whole body, even when sent_bytes cuts the body short, so a
    // client keeps waiting for the rest.
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nContent-Type: " +
                             reply.content_type + "\r\n" + reply.extra_headers +
                             "Connection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (reply.sent_bytes == std::string::npos) {
      send_now(connection, head + reply.body);
      return;
    }
    send_now(connection, head);
    // Each byte goes out after a gap, and stopping the stub ends the trickle early.
    for (std::size_t i = 0; i < reply.sent_bytes && i < reply.body.size() && !stopping_; ++i) {
      std::this_thread::sleep_for(reply.byte_gap);
      send_now(connection, reply.body.substr(i, 1));
    }
    // Silent until the client gives up (or the stub stops).
    while (readable(connection) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
  }

  // The time is taken before the bytes leave: the client cannot have seen
  // them earlier, however late this thread runs after the send.
  void send_now(int connection, const std::string& bytes) {
    {
      std::lock_guard lock(mutex_);
      last_sent_ = std::chrono::steady_clock::now();
    }
    (void)::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The method runs up to the first space and the target sits between the first and last spaces,
  // so "GET /a?b HTTP/1.1" gives "GET" and "/a?b". Header lines are split at their first colon
  // with leading spaces trimmed from the value; lines without a colon are ignored.
  static StubRequest parse_head(const std::string& head) {
    StubRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        request.headers[name] = line.substr(value);
      }
      line_end = next;
    }
    return request;
  }

  std::vector<StubReply> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  // Holds the clock's epoch until the first send.
  std::chrono::steady_clock::time_point last_sent_;
  std::thread thread_;
};

}  // namespace qm::test
