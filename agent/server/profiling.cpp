// The profiling listener: plain HTTP on a loopback address with the
// process's threads and memory figures under "/debug/pprof/".
#include <httplib.h>

#include <sstream>

#include "agent/server/server.h"
#include "common/watchcat/watchcat_sys.h"

namespace kelvo::agent::server {

namespace {

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string memoryText() {
  const auto m = common::watchcat::sys::ReadMemStats();
  std::ostringstream out;
  out << "alloc " << m.alloc << "\ntotal_alloc " << m.totalAlloc << "\nsys " << m.sys << "\nmallocs " << m.mallocs
      << "\nfrees " << m.frees << "\nheap_objects " << m.heapObjects << "\nstack_in_use " << m.stackInUse << "\n";
  if (m.workingSetSize) out << "working_set_size " << *m.workingSetSize << "\n";
  if (m.pagefileUsage) out << "pagefile_usage " << *m.pagefileUsage << "\n";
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
    res.set_content(common::watchcat::sys::AllStacks(), "text/plain");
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
