/*
 * Runs a probe loop that builds a fresh status request in each pass, lets three checks fill it in,
 * sends it with retries and sleeps before the next pass. The process and group policy checks must
 * run before the success decision, which reads the result strings they wrote; the service list
 * plays no part in it. Two things carry over between passes: the CPU samples in tracked_, which
 * the idle check needs to fill its window, and the success flag, which is not taken back once set.
 */
#include "agent/verify/verify.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/os/host_facts.h"
#include "common/os/os.h"
#include "common/slog/slog.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::verify {

namespace {

namespace dpb = devicepb::agent::v1;
namespace slog = common::slog;

// Tracked processes must be idle if they are seen, while required ones must also be present: an
// absent tiworker.exe does not hold up success, an absent logonui.exe does. Entries are lower case
// because names are lowered before the comparison.
const std::vector<std::string> trackedLoginProcessNames = {"logonui.exe", "tiworker.exe"};
const std::vector<std::string> requiredLoginProcessNames = {"logonui.exe"};
const std::vector<std::string> trackedAutoLogonProcessNames = {"tiworker.exe", "explorer.exe"};
const std::vector<std::string> requiredAutoLogonProcessNames = {"explorer.exe"};
const std::vector<std::string> doNotListProcessNames = {"system", "svchost.exe", "smss.exe", "conhost.exe"};
// Waits between attempts, so a request is tried up to four times over at least 13 s of waiting.
constexpr std::chrono::seconds retryBackOffs[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                  std::chrono::seconds(7)};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

std::string joinedFloats(const std::vector<double>& values) {
  std::vector<std::string> parts;
  for (double v : values) parts.push_back(fmt::format("{:.4f}", v));
  return join(parts, ",");
}

// Hours:minutes:seconds on a 24-hour clock, in UTC.
std::string clockTime(errs::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::chrono::hh_mm_ss hms(secs - std::chrono::floor<std::chrono::days>(secs));
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The CPU samples of one process, oldest first and at most windowSize of them; lastSeen decides
// when the entry is dropped.
struct trackedProcess {
  std::int32_t pid = 0;
  std::string name;
  std::vector<double> cpu;
  errs::TimePoint lastSeen;
};

class realService {
 public:
  // Fills in the system's sources where the caller gave none. An empty request, queryServices or
  // methods stays empty and switches off reporting, the service list or the idle check.
  explicit realService(Sources s) : s_(std::move(s)), logger_(slog::With("tag", "verify_boot")) {
    if (!s_.events) s_.events = util::eventlog::New();
    if (!s_.processes) s_.processes = ListProcesses;
    if (!s_.bootTime) s_.bootTime = [] { return common::os::BootTime(); };
    if (!s_.autologon) s_.autologon = std::make_shared<util::autologon::Detector>();
    if (!s_.clock) s_.clock = &common::util::SystemTime();
  }

  errs::Status Verify(const sync::Context& ctx) {
    auto boot = s_.bootTime();
    if (!boot) return std::unexpected(errs::WrapMessage("error getting boot time", boot.error()));
    logger_ = logger_.With("verify_boot_check_boot_time", errs::FormatTime(*boot));

    auto d = s_.autologon->Detect();
    std::vector<std::string> methods;
    for (const auto& [m, on] : d.methods) methods.push_back(m + "=" + (on ? "true" : "false"));
    // A partial failure does not stop the run; whatever was detected still decides which process
    // lists are used at first.
    if (d.err) {
      logger_.Warn("Partial failure detecting auto logon, using available results", d.err, "enabled", d.enabled,
                   "methods", methods);
    } else {
      logger_.Info("Auto logon detection complete", "enabled", d.enabled, "blocked_by_policy", d.blockedByPolicy,
                   "methods", methods);
    }
    bool autoLogon = d.enabled;
    bool success = false;
    std::string reason;
    for (;;) {
      logger_.Info("Probing boot status");
      dpb::VerifyStatusRequest req;
      req.set_status("probing");
      // The switch goes one way: once a logged-in user is found, this is not asked again and the
      // idle check uses the auto-logon lists. Samples of logonui.exe taken before that still count
      // until they expire, since nothing refreshes them any more.
      if (!autoLogon) {
        auto in = s_.autologon->UserIsLoggedIn();
        if (!in) {
          logger_.Warn("Failed runtime auto logon detection", in.error());
        } else if (*in) {
          logger_.Info("Auto logon detected at runtime");
          autoLogon = true;
        }
      }
      maybeCheckProcessIdle(req, autoLogon);
      maybeCheckGroupPolicyCompleted(req, *boot);
      maybeCheckServiceStatus(req, ctx);
      // Both results must be exactly "success" in the same pass. "skipped" does not count, so
      // without the process_idle method the status stays "probing".
      if (!success && req.check_result_process_idle() == "success" &&
          req.check_result_group_policy_completed() == "success") {
        logger_.Info("Boot successful", "device", static_cast<bool>(s_.request));
        success = true;
      }
      // Sent on later passes too, even when their own checks have gone back to "probing".
      if (success) req.set_status("success");
      logger_.Info("Probing boot status done", "verify_boot_status", req.status(), "verify_boot_error", req.error(),
                   "verify_boot_check_result_process_idle", req.check_result_process_idle(),
                   "verify_boot_check_result_process_idle_details", req.check_result_process_idle_details());
      // Without a device there is no answer to end the loop, so it runs until ctx ends.
      if (s_.request) {
        dpb::VerifyStatusResponse resp;
        auto st = send(ctx, req, resp);
        if (!st) {
          logger_.Warn("Error sending status to device", st.error());
          return std::unexpected(errs::WrapMessage("error sending status to device", st.error()));
        }
        if (!resp.keep_probing()) {
          reason = resp.reason();
          break;
        }
      }
      if (!common::util::SleepCtx(*s_.clock, ctx, probeInterval)) return {};
    }
    logger_.Info("Boot verification complete", "reason", reason);
    return {};
  }

 private:
  // Returns the first success or the last failure. The status is tested before each wait, so a
  // request that succeeds at once costs no delay.
  errs::Status send(const sync::Context& ctx, const dpb::VerifyStatusRequest& req, dpb::VerifyStatusResponse& resp) {
    auto st = s_.request(req, resp);
    for (auto wait : retryBackOffs) {
      if (st) return st;
      if (!common::util::SleepCtx(*s_.clock, ctx, wait)) return st;
      st = s_.request(req, resp);
    }
    return st;
  }

  void maybeCheckProcessIdle(dpb::VerifyStatusRequest& req, bool autoLogon) {
    const auto& tracked = autoLogon ? trackedAutoLogonProcessNames : trackedLoginProcessNames;
    const auto& required = autoLogon ? requiredAutoLogonProcessNames : requiredLoginProcessNames;
    auto log = logger_.With("verify_boot_check_name", "process_idle", "verify_boot_check_process_names", tracked);
    auto result = [&](const std::string& r, const std::string& details) {
      req.set_check_result_process_idle(r);
      req.set_check_result_process_idle_details(details);
    };
    if (!contains(s_.methods, "process_idle")) {
      result("skipped", "Check not enabled");
      log.Info("Process idle check skipped", "verify_boot_check_result", "skipped", "verify_boot_check_details",
               "Check not enabled");
      return;
    }
    log.Info("Performing process idle check");
    auto procs = s_.processes();
    if (!procs) {
      result("error", procs.error()->Text());
      log.Warn("Process idle check failed", "verify_boot_check_result", "error", "verify_boot_check_details",
               procs.error()->Text());
      return;
    }
    const std::string relevant = gatherRelevantProcesses(*procs);
    // Must come before the test for an empty tracked_, as it both adds this pass's samples and
    // drops expired processes.
    recordMeasurements(*procs, tracked);
    if (tracked_.empty()) {
      result("probing", "No relevant processes found\n\n" + relevant);
      log.Info("No relevant processes found", "verify_boot_check_result", "probing", "verify_boot_check_details",
               req.check_result_process_idle_details());
      return;
    }
    std::vector<std::string> lines;
    bool allIdle = true;
    for (const auto& [id, p] : tracked_) {
      double mean = 0;
      for (double v : p.cpu) mean += v;
      // The size is at least 1, because recordMeasurements adds a sample whenever it creates an
      // entry.
      mean /= static_cast<double>(p.cpu.size());
      double var = 0;
      for (double v : p.cpu) var += (v - mean) * (v - mean);
      const double stddev = std::sqrt(var / static_cast<double>(p.cpu.size()));
      // Idle means steady, not low: a constant 90 passes, while ten samples of 10 and ten of 40
      // have mean 25 and deviation 15 and fail. The full window is required too, since a single
      // sample has deviation 0. With 20 samples at 2 s intervals, the earliest idle verdict comes
      // 38 s after the first sample.
      const bool idle = stddev < idleThreshold && p.cpu.size() >= windowSize;
      log.Debug(idle ? "Process idle" : "Process not idle yet, or not enough measurements",
                "verify_boot_check_process_name", p.name, "verify_boot_check_pid", p.pid,
                "verify_boot_check_measurements", formatValues(p.cpu), "verify_boot_check_stddev", stddev,
                "verify_boot_check_idle", stddev < idleThreshold);
      // The format is picked at run time, so fmt::runtime is needed in place of fmt's compile-time
      // check. Both strings must take the same six arguments in the same order.
      lines.push_back(fmt::format(fmt::runtime(idle ? "- {} (pid {}, seen {}) is idle, CPU: {} (stddev: {:.4f} <= {:.2f})"
                                                    : "- {} (pid {}, seen {}) is not idle, CPU: {} (stddev: {:.4f} > {:.2f})"),
                                  p.name, p.pid, clockTime(p.lastSeen), formatValues(p.cpu), stddev, idleThreshold));
      allIdle = allIdle && idle;
    }
    if (!allIdle) {
      result("probing", "Tracked processes not yet idle:\n" + join(lines, "\n") + "\n\n" + relevant);
      log.Info("Tracked processes not yet idle");
      return;
    }
    // A lone idle tiworker.exe gets this far but leaves logonui.exe unmatched, so the result stays
    // "probing". Stored names keep their original case and are lowered here.
    bool allRequired = std::all_of(required.begin(), required.end(), [&](const std::string& r) {
      return std::any_of(tracked_.begin(), tracked_.end(), [&](const auto& t) { return lower(t.second.name) == r; });
    });
    if (allRequired) {
      result("success", "All tracked processes are idle:\n" + join(lines, "\n") + "\n\n" + relevant);
      log.Info("All tracked processes are idle");
      return;
    }
    result("probing", "All tracked processes are idle, but not all required processes are active:\n" +
                          join(lines, "\n") + "\nRequired processes: " + join(required, ", ") + "\n\n" + relevant);
    log.Info("All tracked processes are idle, but not all required processes are active", "auto_logon_enabled",
             autoLogon);
  }

  void recordMeasurements(const std::vector<Process>& procs, const std::vector<std::string>& tracked) {
    const auto now = s_.clock->Now();
    for (const auto& p : procs) {
      // A process whose name or CPU figure is missing adds no sample and does not refresh
      // lastSeen, so it ages out as if it had gone.
      if (!p.name || !contains(tracked, lower(*p.name)) || !p.cpu) continue;
      // The PID in the key, as in "LogonUI.exe/100", gives a process restarted under another PID a
      // new, empty window instead of the old one's samples.
      auto& t = tracked_[fmt::format("{}/{}", *p.name, p.pid)];
      t.pid = p.pid;
      t.name = *p.name;
      t.lastSeen = now;
      t.cpu.push_back(*p.cpu);
      // The 21st sample pushes out the oldest, which keeps the window at 20.
      if (t.cpu.size() > windowSize) t.cpu.erase(t.cpu.begin());
    }
    // The limit is exclusive: with passes exactly 2 s apart, a process last seen at 0 s is kept at
    // 10 s and dropped at 12 s. Until then its old samples still count towards the verdict.
    std::erase_if(tracked_, [&](const auto& e) { return now - e.second.lastSeen > removeVanishedAfter; });
  }

  static std::string gatherRelevantProcesses(const std::vector<Process>& procs) {
    std::vector<std::string> lines;
    for (const auto& p : procs) {
      if (!p.name || !p.cpu || contains(doNotListProcessNames, lower(*p.name))) continue;
      lines.push_back(fmt::format("{},{},{:.2f}", *p.name, p.pid, *p.cpu));
    }
    return "Relevant processes (Name, PID, CPU):\n" + join(lines, "\n");
  }

  // The newest event of the group policy log with the ID, if after boot.
  errs::Result<bool> groupPolicyEventSince(int id, errs::TimePoint boot) {
    auto events = s_.events->QueryLimit("Microsoft-Windows-GroupPolicy/Operational",
                                        fmt::format("*[System[EventID={}]]", id), 1);
    if (!events) return std::unexpected(events.error());
    // An empty log and an event from before this boot, or exactly at it, both give false.
    return !events->empty() && events->front()->Timestamp > boot;
  }

  void maybeCheckGroupPolicyCompleted(dpb::VerifyStatusRequest& req, errs::TimePoint boot) {
    auto log = logger_.With("verify_boot_check_name", "group_policy");
    log.Info("Performing group policy check");
    // This value stands when a session has started since boot but has not completed. No start
    // since boot counts as "success", and a failed query gives "error".
    req.set_check_result_group_policy_completed("probing");
    auto started = groupPolicyEventSince(4117, boot);
    if (!started) {
      log.Warn("Unable to query for group policy session started events", started.error());
      req.set_check_result_group_policy_completed("error");
      return;
    }
    if (!*started) {
      log.Debug("No group policy session started events");
      req.set_check_result_group_policy_completed("success");
      return;
    }
    log.Info("Found group policy session started events, checking for completed events");
    auto completed = groupPolicyEventSince(5117, boot);
    if (!completed) {
      log.Warn("Unable to query for group policy session completed events", completed.error());
      req.set_check_result_group_policy_completed("error");
    } else if (!*completed) {
      log.Info("No group policy session completed events");
    } else {
      log.Info("Found group policy session completed events");
      req.set_check_result_group_policy_completed("success");
    }
  }

  void maybeCheckServiceStatus(dpb::VerifyStatusRequest& req, const sync::Context& ctx) {
    auto log = logger_.With("verify_boot_check_name", "service_status");
    log.Info("Performing service status check");
    if (!s_.queryServices) return;
    // The query gets its own 10 s limit within ctx, so that a source that honours the context
    // cannot hold up the pass for longer. A failure is logged and leaves the request's service
    // list empty.
    auto [limited, cancel] = sync::WithTimeout(ctx, serviceStatusCheckTimeout);
    auto all = s_.queryServices(limited);
    cancel();
    if (!all) {
      log.Warn("Service status check failed", all.error());
      return;
    }
    for (const auto& s : *all) {
      auto* r = req.add_check_result_services();
      r->set_name(s.Name);
      r->set_display_name(s.DisplayName);
      r->set_startup(s.Startup);
      r->set_state(s.State);
    }
    log.Info("Sent services to box", "count", all->size());
  }

  Sources s_;
  slog::Logger logger_;
  // Keyed by name and PID; the map's order keeps the lines of the details text in the same order
  // from pass to pass.
  std::map<std::string, trackedProcess> tracked_;
};

}  // namespace

std::string formatValues(const std::vector<double>& values) {
  if (values.size() <= 5) return joinedFloats(values);
  return "...," + joinedFloats(std::vector<double>(values.end() - 5, values.end()));
}

errs::Result<std::vector<Process>> ListProcesses() {
  auto platform = common::os::DefaultPlatform();
  auto pids = platform->ProcessIDs();
  if (!pids) return std::unexpected(errs::WrapMessage("failed to get process list", pids.error()));
  // Read once before the loop. A process created at or after this moment gets no CPU figure, which
  // keeps the divisor below above zero.
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<Process> out;
  for (std::uint32_t pid : *pids) {
    auto raw = platform->QueryProcess(pid);
    Process p;
    p.pid = static_cast<std::int32_t>(pid);
    // On Windows PID 4 is the System process, so its name is set here instead of being taken from
    // an image path.
    if (pid == 4) {
      p.name = "System";
    } else if (raw.imagePath) {
      size_t cut = raw.imagePath->find_last_of("\\/");
      p.name = cut == std::string::npos ? *raw.imagePath : raw.imagePath->substr(cut + 1);
    }
    if (raw.cpuSeconds && raw.createdMs && nowMs > *raw.createdMs) {
      // An average over the process's whole life: 3 CPU seconds in 60,000 ms give 100 * 3 / 60 =
      // 5. It is not divided by the number of processors, so a process with several busy threads
      // can exceed 100.
      p.cpu = 100.0 * *raw.cpuSeconds / (static_cast<double>(nowMs - *raw.createdMs) / 1000.0);
    }
    out.push_back(std::move(p));
  }
  return out;
}

errs::Status Verify(const sync::Context& ctx, Sources s) { return realService(std::move(s)).Verify(ctx); }

}  // namespace kelvo::agent::verify
