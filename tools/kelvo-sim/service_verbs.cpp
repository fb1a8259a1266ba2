// The service control manager's running side: starting a service's program
// and talking to it while it runs.
//
// `service start NAME` starts the program of the service's path (a Windows
// path on the machine) and leaves behind a holder process that stands for
// the manager while the service runs. The holder listens on two sockets in
// <root>/scm: NAME.sock, to which the service's dispatcher connects (it sends
// "status STATE ACCEPTS CHECKPOINT WAITHINT" lines and receives "control N"
// lines), and NAME.ctl for `service control`. Every status report updates
// the service's state in services.json and is kept, with the program's exit
// code at the end, in NAME.reports (`service reports NAME`); a report after
// the stopped one is refused, and kept as "refused status ...".
//
// The holder lives exactly as long as the service's program: it holds a lock
// on NAME.holder while it runs, so that a shutdown or a crash returns only
// once the holder has gone too, and it ends the program (with its process
// group) when the machine's folder goes away under it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/winsim/services.h"
#include "platform/winsim/win32_errors.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

using Clock = std::chrono::steady_clock;

// How long a control waits for the service's answering report; a control
// the service does not answer (pause, continue) gets the last status then.
constexpr auto kControlAnswerWait = std::chrono::seconds(1);
// How long start waits for the program's first report.
constexpr auto kStartWait = std::chrono::seconds(30);
// How long a start waits for the holder of a service that is stopped.
constexpr auto kHolderEndWait = std::chrono::seconds(5);
constexpr std::uint32_t kStateStopped = 1;  // SERVICE_STOPPED
// How long a shutdown waits for the services to end before it ends them,
// as Windows waits for its services at shutdown.
constexpr auto kShutdownWait = std::chrono::seconds(20);
constexpr std::uint32_t kAcceptStop = 1, kAcceptShutdown = 4;
constexpr std::uint32_t kAutoStart = 2;  // SERVICE_AUTO_START

const std::vector<std::pair<std::string, std::uint32_t>> kControls = {
    {"stop", 1}, {"pause", 2}, {"continue", 3}, {"interrogate", 4}, {"shutdown", 5}};

errs::Err win32(std::uint32_t code) { return winsim::Win32Error(code); }

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

int listenAt(const std::string& path) {
  if (path.size() > winsim::kMaxSocketPath) return -1;
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line from a socket or a pipe (blocking), without its line break.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The program and its arguments from a service's path: a quoted or a plain
// first word, then words separated by blanks.
std::pair<std::string, std::vector<std::string>> splitCommandLine(const std::string& path) {
  std::string exe, rest;
  if (!path.empty() && path[0] == '"') {
    size_t end = path.find('"', 1);
    exe = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    rest = end == std::string::npos ? "" : path.substr(end + 1);
  } else {
    size_t sp = path.find(' ');
    exe = path.substr(0, sp);
    rest = sp == std::string::npos ? "" : path.substr(sp + 1);
  }
  std::vector<std::string> args;
  std::istringstream in(rest);
  for (std::string w; in >> w;) args.push_back(w);
  return {exe, args};
}

struct Files {
  std::string sock, ctl, reports, out, pid, holder;
};

Files filesOf(const winsim::Machine& m, const std::string& name) {
  return {m.File("scm/" + name + ".sock"), m.File("scm/" + name + ".ctl"), m.File("scm/" + name + ".reports"),
          m.File("scm/" + name + ".out"), m.File("scm/" + name + ".pid"), m.File("scm/" + name + ".holder")};
}

// Whether the machine's folder is still the one the holder started in: a
// folder removed (or removed and made again) is a machine that is gone.
struct MachineThere {
  explicit MachineThere(const winsim::Machine& m) : root(m.Root()), facts(m.File("machine.json")) {
    ::stat(root.c_str(), &at);
  }
  bool operator()() const {
    struct stat now{}, f{};
    return ::stat(root.c_str(), &now) == 0 && now.st_dev == at.st_dev && now.st_ino == at.st_ino &&
           ::stat(facts.c_str(), &f) == 0;
  }
  std::string root, facts;
  struct stat at{};
};

void setState(const std::shared_ptr<const winsim::Machine>& m, const std::string& name, std::uint32_t state) {
  winsim::ServiceManager scm(m);
  auto all = scm.List();
  if (!all) return;
  for (auto rec : *all) {
    if (rec.name == name) {
      rec.state = state;
      (void)scm.Put(rec);
    }
  }
}

void appendReport(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << '\n';
}

// The manager's side while the service runs; returns when its program has
// ended.
void hold(const std::shared_ptr<const winsim::Machine>& m, const std::string& name, const Files& f, int serviceSock,
          int ctlSock, pid_t child, int ready) {
  struct waiting {
    int fd;
    Clock::time_point deadline;
  };
  std::vector<waiting> waiters;
  const MachineThere machineThere(*m);
  bool machineGone = false;
  int agent = -1;
  std::string buf;
  std::string last = "status 1 0";
  bool stopped = false;  // the service has reported its stop
  auto signalReady = [&](const std::string& what) {
    if (ready < 0) return;
    std::string text = what + "\n";
    (void)!::write(ready, text.data(), text.size());  // a pipe: not send
    ::close(ready);
    ready = -1;
  };
  auto answer = [&](const std::string& line) {
    for (auto& w : waiters) {
      writeAll(w.fd, line + "\n");
      ::close(w.fd);
    }
    waiters.clear();
  };
  // Takes what the service sent so far: false when nothing was there (or
  // its end is closed).
  auto receive = [&]() -> bool {
    char chunk[512];
    ssize_t n = ::recv(agent, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      ::close(agent);
      agent = -1;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      std::istringstream line(buf.substr(0, nl));
      std::string word;
      std::uint32_t state = 0, accepts = 0;
      if (!(line >> word >> state >> accepts) || word != "status") continue;
      // A service reports its stop once and does nothing after it: the
      // manager may end it from then on. A report after it is refused and
      // kept, so that the fault shows.
      if (stopped) {
        appendReport(f.reports, fmt::format("refused status {} {}: the service has already reported stopped", state,
                                            accepts));
        continue;
      }
      stopped = state == kStateStopped;
      last = fmt::format("status {} {}", state, accepts);
      // The state first: whoever reads the report acts on the manager's
      // state (a start after "status 1" finds the service stopped).
      setState(m, name, state);
      appendReport(f.reports, last);
      signalReady("ok");
      answer(last);
    }
    return true;
  };
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // What the program reported just before it ended may still wait
      // to be read, its connection even to be accepted: every report
      // comes before the exit.
      pollfd pending{serviceSock, POLLIN, 0};
      if (agent < 0 && ::poll(&pending, 1, 0) == 1) agent = ::accept4(serviceSock, nullptr, nullptr, SOCK_CLOEXEC);
      while (agent >= 0 && receive()) {
      }
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Stopped before the exit is reported: a start that follows the
      // report must find the service stopped, not refuse it as running.
      setState(m, name, 1);
      appendReport(f.reports, fmt::format("exit {}", code));
      answer(fmt::format("error {}", winsim::kErrorServiceNotActive));
      signalReady(fmt::format("exit {}", code));
      break;
    }
    // A machine removed under its running services takes them with it:
    // nothing would ever stop them otherwise.
    if (!machineGone && !machineThere()) {
      machineGone = true;
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
      continue;
    }
    std::vector<pollfd> fds{{serviceSock, POLLIN, 0}, {ctlSock, POLLIN, 0}};
    if (agent >= 0) fds.push_back({agent, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(serviceSock, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && agent >= 0) ::close(c);
      if (c >= 0 && agent < 0) agent = c;
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(ctlSock, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::string req = readLine(c);
        if (req.empty()) {
          // A look whether the manager holds the service: nothing to pass on.
          ::close(c);
        } else if (agent < 0) {
          writeAll(c, fmt::format("error {}\n", winsim::kErrorServiceNotActive));
          ::close(c);
        } else {
          writeAll(agent, req + "\n");
          waiters.push_back({c, Clock::now() + kControlAnswerWait});
        }
      }
    }
    if (fds.size() > 2 && (fds[2].revents & (POLLIN | POLLHUP))) receive();
    auto now = Clock::now();
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (now < it->deadline) {
        ++it;
        continue;
      }
      writeAll(it->fd, last + "\n");
      ::close(it->fd);
      it = waiters.erase(it);
    }
  }
  if (agent >= 0) ::close(agent);
  ::unlink(f.sock.c_str());
  ::unlink(f.ctl.c_str());
}

// Whether the manager holds a running program of the service here.
bool holding(const winsim::Machine& m, const std::string& name) {
  int c = connectTo(filesOf(m, name).ctl);
  if (c < 0) return false;
  ::close(c);
  return true;
}

// Whether the holder process of the service still runs (it may have let go
// of the service a moment ago and not yet ended).
bool holderLives(const winsim::Machine& m, const std::string& name) {
  int fd = ::open(filesOf(m, name).holder.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

errs::Status start(const std::shared_ptr<const winsim::Machine>& m, const std::string& name) {
  winsim::ServiceManager scm(m);
  auto rec = scm.QueryServiceConfig(name);
  if (!rec) return std::unexpected(rec.error());
  auto [exe, args] = splitCommandLine(rec->path);
  auto host = m->MapPath(exe);
  std::error_code ec;
  if (!host || !std::filesystem::exists(*host, ec)) return std::unexpected(win32(winsim::kErrorFileNotFound));

  std::filesystem::create_directories(m->File("scm"), ec);
  Files f = filesOf(*m, name);
  // The holder of a program that reported itself stopped, or ended, lets
  // go of the service a moment later; a start in that moment waits for it,
  // as the manager starts a stopped service.
  for (auto until = Clock::now() + kHolderEndWait; holding(*m, name);) {
    auto now = scm.QueryServiceConfig(name);
    if (!now || now->state != kStateStopped || Clock::now() >= until) {
      return std::unexpected(win32(winsim::kErrorServiceAlreadyRunning));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int serviceSock = listenAt(f.sock), ctlSock = listenAt(f.ctl);
  if (serviceSock < 0 || ctlSock < 0) return std::unexpected(errs::Errno(errno, "listen " + f.sock));
  std::ofstream(f.reports, std::ios::trunc).close();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(errs::Errno(errno, "pipe"));

  std::cout.flush();
  // The start waits kStartWait for the program's first report (from a
  // moment after this one), and the holder no longer for the previous one:
  // a program it started later would run after the start reported its
  // time-out.
  const auto until = Clock::now() + kStartWait;
  pid_t holder = ::fork();
  if (holder < 0) return std::unexpected(errs::Errno(errno, "fork"));
  if (holder == 0) {
    ::setsid();
    ::close(ready[0]);
    // Held until this process ends (the program's copy closes as it
    // starts); a holder that has not yet ended is waited for here, for
    // as long as the start waits. One stuck beyond that keeps the service:
    // this holder starts nothing, and the start ends with its time-out.
    int lock = ::open(f.holder.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) {
      while (::flock(lock, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
        if (Clock::now() >= until) ::_exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    pid_t child = ::fork();
    if (child == 0) {
      // A group of its own: a crash of the machine ends the program with
      // whatever it started.
      ::setpgid(0, 0);
      int out = ::open(f.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<char*> argv{const_cast<char*>(host->c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(host->c_str(), argv.data());
      ::_exit(127);
    }
    if (child > 0) {
      ::setpgid(child, child);
      std::ofstream(f.pid, std::ios::trunc) << child << '\n';
    }
    hold(m, name, f, serviceSock, ctlSock, child, ready[1]);
    ::unlink(f.pid.c_str());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(serviceSock);
  ::close(ctlSock);
  // Started once the program has reported; a program that ends first never
  // connected to the manager.
  pollfd p{ready[0], POLLIN, 0};
  std::string line;
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartWait).count())) > 0) line = readLine(ready[0]);
  ::close(ready[0]);
  if (line == "ok") return {};
  if (line.starts_with("exit ")) {
    return std::unexpected(errs::Annotate(win32(winsim::kErrorServiceRequestTimeout), "the program ended with code " + line.substr(5)));
  }
  return std::unexpected(win32(winsim::kErrorServiceRequestTimeout));
}

// Hands a control to the running service; the status it reported back.
errs::Result<std::string> sendControl(const std::shared_ptr<const winsim::Machine>& m, const std::string& name,
                                      std::uint32_t cmd) {
  winsim::ServiceManager scm(m);
  if (auto st = scm.OpenService(name); !st) return std::unexpected(st.error());
  Files f = filesOf(*m, name);
  int c = connectTo(f.ctl);
  if (c < 0) return std::unexpected(win32(winsim::kErrorServiceNotActive));
  writeAll(c, fmt::format("control {}\n", cmd));
  std::string answer = readLine(c);
  ::close(c);
  if (answer.starts_with("error ")) return std::unexpected(win32(static_cast<std::uint32_t>(std::stoul(answer.substr(6)))));
  return answer;
}

errs::Status control(const std::shared_ptr<const winsim::Machine>& m, const std::string& name, std::uint32_t cmd) {
  auto answer = sendControl(m, name, cmd);
  if (!answer) return std::unexpected(answer.error());
  Print(*answer);
  return {};
}

// The controls the service accepts, from its last status report.
std::uint32_t accepted(const winsim::Machine& m, const std::string& name) {
  std::ifstream in(filesOf(m, name).reports);
  std::uint32_t accepts = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word;
    std::uint32_t state = 0, a = 0;
    if (words >> word >> state >> a && word == "status") accepts = a;
  }
  return accepts;
}

// Waits until the manager let go of the service (its program ended) and its
// holder has ended.
bool waitGone(const winsim::Machine& m, const std::string& name, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (holding(m, name) || holderLives(m, name)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends the service's program and everything in its process group at once.
void endNow(const winsim::Machine& m, const std::string& name) {
  if (!holding(m, name) && !holderLives(m, name)) return;
  pid_t pid = 0;
  std::ifstream(filesOf(m, name).pid) >> pid;
  if (pid > 1) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  (void)waitGone(m, name, kStartWait);
}

// The services the manager runs here (with a program it started), in
// listing order.
std::vector<winsim::ServiceRecord> running(const std::shared_ptr<const winsim::Machine>& m) {
  std::vector<winsim::ServiceRecord> out;
  auto all = winsim::ServiceManager(m).List();
  if (!all) return out;
  for (const auto& r : *all) {
    if (holding(*m, r.name) || holderLives(*m, r.name)) out.push_back(r);
  }
  return out;
}

}  // namespace

int StopServicesForShutdown(const std::shared_ptr<const winsim::Machine>& m) {
  auto services = running(m);
  // Every service hears of the shutdown first, then the manager waits for
  // them all; a service that accepts no shutdown notice is stopped.
  for (const auto& r : services) {
    std::uint32_t accepts = accepted(*m, r.name);
    std::uint32_t cmd = (accepts & kAcceptShutdown) ? 5 : (accepts & kAcceptStop) ? 1 : 0;
    if (cmd) (void)sendControl(m, r.name, cmd);
  }
  auto until = Clock::now() + kShutdownWait;
  for (const auto& r : services) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (waitGone(*m, r.name, std::max(left, std::chrono::milliseconds(0)))) continue;
    std::cerr << fmt::format("kelvo-sim: service {} did not stop in time: ended\n", r.name);
    endNow(*m, r.name);
  }
  return static_cast<int>(services.size());
}

int KillServices(const std::shared_ptr<const winsim::Machine>& m) {
  auto services = running(m);
  for (const auto& r : services) endNow(*m, r.name);
  return static_cast<int>(services.size());
}

void StartAutomaticServices(const std::shared_ptr<const winsim::Machine>& m) {
  auto all = winsim::ServiceManager(m).List();
  if (!all) return;
  for (const auto& r : *all) {
    if (r.startType != kAutoStart || holding(*m, r.name)) continue;
    // A record whose program is not on the machine stands for a service
    // of the system that this machine only lists: it stays as it is.
    auto host = m->MapPath(splitCommandLine(r.path).first);
    std::error_code ec;
    if (!host || !std::filesystem::exists(*host, ec)) continue;
    if (auto s = start(m, r.name); !s) {
      std::cerr << fmt::format("kelvo-sim: service {} did not start: {}\n", r.name, s.error()->Text());
    }
  }
}

void AddServiceControlVerbs(VerbTable& t) {
  t.push_back({{"service", "start"},
               "start the service's program, as the service control manager would, and return once it reported",
               [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 return [=](Env& env) { return start(env.machine(), *name); };
               }});
  t.push_back({{"service", "control"},
               "send a control (stop|shutdown|interrogate|pause|continue) and print the status reported back as "
               "\"status STATE ACCEPTS\"",
               [](CLI::App& app) {
                 auto name = std::make_shared<std::string>(), what = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 app.add_option("control", *what)->required();
                 return [=](Env& env) -> errs::Status {
                   for (const auto& [n, v] : kControls) {
                     if (n == *what) return control(env.machine(), *name, v);
                   }
                   return std::unexpected(
                       errs::Plain("unknown control " + *what + ": want stop|shutdown|interrogate|pause|continue"));
                 };
               }});
  t.push_back({{"service", "reports"},
               "print the status reports of the service's last start (\"status STATE ACCEPTS\"), then \"exit CODE\" "
               "once its program ended",
               [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 return [=](Env& env) -> errs::Status {
                   std::ifstream in(filesOf(*env.machine(), *name).reports);
                   for (std::string line; std::getline(in, line);) Print(line);
                   return {};
                 };
               }});
}

}  // namespace kelvo::tools::sim
