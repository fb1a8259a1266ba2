// A minimal HTTP/1.0 file server on loopback: GET /<name> answers the file
// <root>/<name> (a plain name, no folders), GET /release/<name> redirects
// there (302), anything else 404. Enough for an installer download in tests.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/errs/errors.h"

namespace kelvo::tools::peerkit {

namespace errs = common::errs;

class HTTPServer {
 public:
  ~HTTPServer();
  // host:port it listens on.
  const std::string& Address() const { return address_; }

 private:
  friend errs::Result<std::unique_ptr<HTTPServer>> ServeFiles(const std::string&, const std::string&);
  HTTPServer() = default;
  int fd_ = -1;
  std::string address_, root_;
  std::thread thread_;
};

// listen: "127.0.0.1:0" picks a port.
errs::Result<std::unique_ptr<HTTPServer>> ServeFiles(const std::string& listen, const std::string& root);

}  // namespace kelvo::tools::peerkit
