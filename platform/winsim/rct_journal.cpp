#include "platform/winsim/rct_journal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/state_file.h"

namespace kelvo::platform::winsim {

using json = nlohmann::json;

namespace {

std::string newRCTID() {
  std::random_device rd;
  std::uint64_t a = (std::uint64_t{rd()} << 32) | rd(), b = (std::uint64_t{rd()} << 32) | rd();
  return fmt::format("rctid:{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFull);
}

errs::Result<ChangeJournal> fromJSON(const json& j, const std::string& path) {
  ChangeJournal out;
  try {
    for (const auto& e : j.at("ids")) {
      ChangeJournal::Entry en;
      en.id = e.at("id").get<std::string>();
      for (const auto& r : e.at("ranges")) en.ranges.emplace_back(r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>());
      out.entries.push_back(std::move(en));
    }
  } catch (const json::exception& e) {
    return std::unexpected(errs::Plain(fmt::format("{}: {}", path, e.what())));
  }
  if (out.entries.empty()) return std::unexpected(errs::Plain(path + ": no change-tracking ID"));
  return out;
}

json toJSON(const ChangeJournal& c) {
  json ids = json::array();
  for (const auto& e : c.entries) {
    json rs = json::array();
    for (auto [o, l] : e.ranges) rs.push_back({o, l});
    ids.push_back({{"id", e.id}, {"ranges", rs}});
  }
  return {{"ids", ids}};
}

errs::Status update(const std::string& diskFile, const std::function<void(ChangeJournal&)>& fn) {
  return StateFile(JournalPath(diskFile)).Update([&](json& j) -> errs::Status {
    ChangeJournal c;
    if (j.is_null()) {
      c.entries.push_back({newRCTID(), {}});
    } else {
      auto r = fromJSON(j, JournalPath(diskFile));
      if (!r) return std::unexpected(r.error());
      c = std::move(*r);
    }
    fn(c);
    j = toJSON(c);
    return {};
  });
}

}  // namespace

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ChangeJournal::Since(std::string_view id, std::uint64_t align) const {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries.end()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
  if (align == 0) align = 1;
  for (++it; it != entries.end(); ++it) {
    for (auto [o, l] : it->ranges) {
      std::uint64_t from = o / align * align, to = (o + l + align - 1) / align * align;
      all.emplace_back(from, to - from);
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (auto [o, l] : all) {
    if (!l) continue;
    if (!merged.empty() && o <= merged.back().first + merged.back().second) {
      auto& m = merged.back();
      m.second = std::max(m.first + m.second, o + l) - m.first;
    } else {
      merged.emplace_back(o, l);
    }
  }
  return merged;
}

std::string JournalPath(const std::string& diskFile) { return diskFile + ".rct"; }

errs::Result<std::optional<ChangeJournal>> LoadJournal(const std::string& diskFile) {
  auto j = StateFile(JournalPath(diskFile)).Read();
  if (!j) {
    if (errs::SysCode(j.error()) == ENOENT) return std::optional<ChangeJournal>();
    return std::unexpected(j.error());
  }
  auto c = fromJSON(*j, JournalPath(diskFile));
  if (!c) return std::unexpected(c.error());
  return std::optional<ChangeJournal>(std::move(*c));
}

errs::Status EnableJournal(const std::string& diskFile) {
  return update(diskFile, [](ChangeJournal&) {});
}

errs::Result<std::string> RollJournal(const std::string& diskFile) {
  std::string was;
  auto st = update(diskFile, [&](ChangeJournal& c) {
    was = c.Current();
    c.entries.push_back({newRCTID(), {}});
  });
  if (!st) return std::unexpected(st.error());
  return was;
}

errs::Status JournalWrite(const std::string& diskFile, std::uint64_t offset, std::uint64_t length) {
  return update(diskFile, [&](ChangeJournal& c) { c.entries.back().ranges.emplace_back(offset, length); });
}

errs::Status WriteVirtualDisk(const std::string& diskFile, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (data.empty()) return std::unexpected(errs::Plain("nothing to write"));
  if (!std::filesystem::exists(diskFile)) return std::unexpected(errs::Errno(ENOENT, "open " + diskFile));
  // qemu-io takes the bytes from a file of exactly their length.
  std::string tmp = diskFile + ".write.tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0) return std::unexpected(errs::Errno(errno, "create " + tmp));
    if (::write(fd.fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      return std::unexpected(errs::Errno(errno, "write " + tmp));
    }
  }
  std::string cmd = fmt::format("write -q -s {} {} {}", tmp, offset, data.size());
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errs::Errno(errno, "fork"));
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execlp("qemu-io", "qemu-io", "-f", "vhdx", "-c", cmd.c_str(), diskFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(tmp.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(errs::Plain(fmt::format("qemu-io failed writing {} (status {})", diskFile, status)));
  }
  return JournalWrite(diskFile, offset, data.size());
}

}  // namespace kelvo::platform::winsim
