// The profiling listener: plain HTTP on a loopback address with the
// process's threads and memory figures under "/debug/pprof/".
#include <httplib.h>

#include <fstream>
#include <sstream>

#include "agent/server/server.h"
#include "common/sync/sync.h"

namespace kelvo::agent::server {

namespace {

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string threadsText() {
  std::ostringstream out;
  common::sync::VisitGoThreads([&](std::span<const common::sync::GoThread> threads) {
    out << "threads: " << threads.size() << "\n";
    for (const auto& t : threads) out << "thread " << t.id << " native " << t.native << "\n";
  });
  return out.str();
}

std::string memoryText() {
  std::ostringstream out;
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss")) out << line << "\n";
  }
#else
  out << "memory figures unavailable\n";
#endif
  return out.str();
}

}  // namespace

errs::Status serveProfiling(const sync::Context& ctx, const std::string& address, const slog::Logger& logger) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  int port = -1;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(address.substr(colon + 1));
    } catch (...) {
      port = -1;
    }
  }
  // The endpoints tell much about the process: loopback only.
  if (!isLoopbackHost(host) || port < 0 || port > 65535) {
    return std::unexpected(errs::New("profiling listen address must be a loopback address", "address", address));
  }
  if (host.front() == '[') host = host.substr(1, host.size() - 2);

  httplib::Server srv;
  srv.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(readHeaderTimeout).count(), 0);
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("goroutine\nheap\n", "text/plain");
  });
  srv.Get("/debug/pprof/goroutine", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(threadsText(), "text/plain");
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(memoryText(), "text/plain");
  });
  if (!srv.bind_to_port(host, port)) {
    return std::unexpected(errs::New("failed to listen for profiling", "address", address));
  }
  logger.Info("Profiling listener started", "address", address);
  // Closed with the server context, so that a stop ends the listener too.
  auto handle = ctx.OnDone([&srv] { srv.stop(); });
  bool ok = srv.listen_after_bind();
  ctx.RemoveOnDone(handle);
  if (!ok && !ctx.Done()) return std::unexpected(errs::New("profiling listener failed", "address", address));
  return {};
}

}  // namespace kelvo::agent::server
