#include "tools/peerkit/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kelvo::tools::peerkit {

namespace {

void answer(int c, const std::string& root) {
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string method, target;
  std::stringstream(req) >> method >> target;
  // GET /release/<name> redirects to /<name>, as a release site's link to
  // its download mirror does.
  if (method == "GET" && target.starts_with("/release/")) {
    std::string out = "HTTP/1.0 302 Found\r\nLocation: /" + target.substr(9) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, out.data(), out.size());
    return;
  }
  std::string name = target.size() > 1 ? target.substr(1) : "";
  std::string body, status = "404 Not Found";
  if (method == "GET" && !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
    std::ifstream in(root + "/" + name, std::ios::binary);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      body = s.str();
      status = "200 OK";
    }
  }
  std::string out = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(c, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

HTTPServer::~HTTPServer() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

errs::Result<std::unique_ptr<HTTPServer>> ServeFiles(const std::string& listen, const std::string& root) {
  size_t colon = listen.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (colon == std::string::npos || inet_pton(AF_INET, listen.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    return std::unexpected(errs::New("invalid listen address", "address", listen));
  }
  std::unique_ptr<HTTPServer> s(new HTTPServer());
  s->root_ = root;
  s->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (s->fd_ < 0 || ::bind(s->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->fd_, 16) != 0 ||
      ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(errs::New("cannot listen for HTTP", "address", listen, "errno", errno));
  }
  s->address_ = listen.substr(0, colon) + ":" + std::to_string(ntohs(a.sin_port));
  HTTPServer* raw = s.get();
  s->thread_ = std::thread([raw] {
    for (;;) {
      int c = ::accept4(raw->fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      answer(c, raw->root_);
      ::close(c);
    }
  });
  return s;
}

}  // namespace kelvo::tools::peerkit
