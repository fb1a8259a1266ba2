// The virtual disk API on the simulated machine: each open image is a
// handle of the machine's kernel on a connection of its own, since the
// kernel ends a session's handles (and detaches their disks) with the
// connection, as Windows does with a process's handles.
#include <cstring>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/hyperv/virtdisk_posix.h"
#include "platform/simkernel/wire/wire.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

namespace wire = ::kelvo::platform::simkernel::wire;
namespace winsim = ::kelvo::platform::winsim;
using json = nlohmann::json;

// Turns each API call into a JSON request to the machine's kernel and translates the reply into
// Win32 results. OpenVirtualDisk creates an entry in open_, the other calls find their connection
// through it, and CloseHandle removes it.
class simVirtDisk final : public VirtDisk {
 public:
  explicit simVirtDisk(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)) {}

  errs::Result<VirtualDiskHandle> OpenVirtualDisk(const std::string& path) override {
    auto fail = [](errs::Err e) { return std::unexpected(errs::WrapMessage("failed to open virtual disk", e)); };
    auto c = wire::Connection::Dial(wire::SocketPath(*m_));
    if (!c) return fail(winsim::Win32Error(21));  // ERROR_NOT_READY: the machine is off
    // If the kernel refuses the open, the connection goes away with this local and no entry is
    // made.
    auto [st, j, value] = call(**c, {{"call", "vdisk_open"}, {"path", path}});
    if (st) return fail(winsim::Win32Error(st));
    std::lock_guard lock(mu_);
    // The kernel's handle has meaning only on its own connection, so callers get a number from
    // next_ instead and the kernel's value stays in the entry.
    VirtualDiskHandle h = next_++;
    open_[h] = {std::shared_ptr<wire::Connection>(std::move(*c)), value};
    return h;
  }

  std::uint32_t GetVirtualDiskInformation(VirtualDiskHandle h, std::span<std::uint8_t> info) override {
    // Eight bytes are the least that can hold the version word and reach the payload, which starts
    // at offset 8 in each record written below.
    if (info.size() < 8) return 87;
    std::uint32_t version;
    std::memcpy(&version, info.data(), 4);
    // The version word selects the question. An unlisted version ends as 87,
    // ERROR_INVALID_PARAMETER, without a request to the kernel.
    const char* what = version == 2 ? "identifier" : version == 1 ? "size" : version == 15 ? "change_tracking" : nullptr;
    if (!what) return 87;
    auto [st, j, value] = callOn(h, {{"call", "vdisk_info"}, {"what", what}});
    if (st) return st;
    auto put64 = [&](size_t at, std::uint64_t v) {
      if (at + 8 <= info.size()) std::memcpy(info.data() + at, &v, 8);
    };
    auto put32 = [&](size_t at, std::uint32_t v) {
      if (at + 4 <= info.size()) std::memcpy(info.data() + at, &v, 4);
    };
    // Missing keys, wrong JSON types and non-hex digits all throw, and the handler below turns
    // them into a result code, so no exception reaches the caller.
    try {
      if (version == 2) {
        std::string hex = j.at("identifier").get<std::string>();
        // The identifier takes 16 bytes after the 8-byte header, hence 24, and arrives as 32 hex
        // digits. Bytes are stored in text order: "0a1b..." puts 0x0a at offset 8 and 0x1b at 9.
        if (info.size() < 24 || hex.size() != 32) return 122;
        for (size_t i = 0; i < 16; ++i) info[8 + i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
      } else if (version == 1) {
        // Two 64-bit sizes at 8 and 16 and two 32-bit sizes at 24 and 28 end exactly at 32.
        if (info.size() < 32) return 122;
        put64(8, j.at("virtual_size").get<std::uint64_t>());
        put64(16, j.at("physical_size").get<std::uint64_t>());
        put32(24, j.at("block_size").get<std::uint32_t>());
        put32(28, j.at("sector_size").get<std::uint32_t>());
      } else {
        // The id starts at offset 16 and has room for 128 two-byte units: 16 + 256 = 272.
        if (info.size() < 272) return 122;
        put32(8, j.at("enabled").get<bool>() ? 1 : 0);
        put32(12, j.at("newer_changes").get<bool>() ? 1 : 0);
        std::string id = j.at("most_recent_id").get<std::string>();
        // At most 127 units are written, the last at offset 268, so the final unit stays free for
        // a terminator. None is written here: the caller must pass a zeroed buffer for the id to
        // end properly.
        for (size_t i = 0; i < id.size() && i < 127; ++i) {
          char16_t c = static_cast<unsigned char>(id[i]);
          std::memcpy(info.data() + 16 + 2 * i, &c, 2);
        }
      }
    } catch (const std::exception&) {
      return 1392;  // ERROR_FILE_CORRUPT: an answer this binding cannot read
    }
    return 0;
  }

  errs::Status AttachVirtualDisk(VirtualDiskHandle h, std::uint32_t flags) override {
    // Only bit 0 of the flags reaches the kernel. attachReadOnlyNoDriveLetter is 3, so it sends
    // read_only as true, and the drive letter bit is not forwarded.
    auto [st, j, value] = callOn(h, {{"call", "vdisk_attach"}, {"read_only", (flags & 1) != 0}});
    if (st) return std::unexpected(errs::WrapMessage("failed to attach virtual disk", winsim::Win32Error(st)));
    return {};
  }

  errs::Result<std::string> GetVirtualDiskPhysicalPath(VirtualDiskHandle h) override {
    auto [st, j, value] = callOn(h, {{"call", "vdisk_physical_path"}});
    // A success status without a string path is reported as 1392, so the error never carries code
    // 0.
    if (st || !j.is_object() || !j.contains("path") || !j["path"].is_string()) {
      return std::unexpected(errs::WrapMessage("failed to get disk physical path", winsim::Win32Error(st ? st : 1392)));
    }
    return j["path"].get<std::string>();
  }

  errs::Status DetachVirtualDisk(VirtualDiskHandle h) override {
    // Detaching keeps the entry and the kernel handle, so CloseHandle is still needed afterwards.
    auto [st, j, value] = callOn(h, {{"call", "vdisk_detach"}});
    if (st) return std::unexpected(errs::WrapMessage("failed to detach virtual disk", winsim::Win32Error(st)));
    return {};
  }

  void CloseHandle(VirtualDiskHandle h) override {
    // The entry is taken out under the lock but the Close request is sent after it is released, so
    // other disks are not held up. A second close of the same handle finds no entry and does
    // nothing.
    openDisk d;
    {
      std::lock_guard lock(mu_);
      auto it = open_.find(h);
      if (it == open_.end()) return;
      d = it->second;
      open_.erase(it);
    }
    wire::Request r{wire::Op::Close};
    r.handle = d.handle;
    (void)d.conn->Call(r);
  }

  std::uint32_t QueryChangesVirtualDisk(VirtualDiskHandle h, const std::u16string& baseline, std::uint64_t offset,
                                        std::uint64_t length, std::span<queryChangesRange> ranges, std::uint32_t& count,
                                        std::uint64_t& processed) override {
    std::string id;
    // The request carries the id as plain ASCII text, so any unit from 0x80 up becomes a question
    // mark.
    for (char16_t c : baseline) id += c < 0x80 ? static_cast<char>(c) : '?';
    // The smaller of count and the span's size bounds the writes: a count of 100 with 64 slots
    // gives 64. Both outputs are then zeroed, so an early failure reports no ranges.
    std::uint32_t most = std::min<std::uint64_t>(count, ranges.size());
    count = 0;
    processed = 0;
    auto [st, j, value] = callOn(
        h, {{"call", "vdisk_query_changes"}, {"baseline", id}, {"offset", offset}, {"length", length}, {"max", most}});
    // ERROR_MORE_DATA still brings ranges, so it passes on to the parsing and is returned at the
    // end with the filled part.
    if (st && st != errorMoreData) return st;
    try {
      for (const auto& r : j.at("ranges")) {
        if (count == most) break;
        ranges[count++] = {r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>(), 0};
      }
      processed = j.at("processed").get<std::uint64_t>();
    } catch (const std::exception&) {
      // count is not reset here and may cover elements read before the bad one, so callers have to
      // look at the result first.
      return 1392;
    }
    return st;
  }

  errs::Status EnableManageVolumePrivilege() override { return {}; }
  errs::Err SystemError(std::uint32_t code) override { return winsim::Win32Error(code); }

 private:
  struct openDisk {
    std::shared_ptr<wire::Connection> conn;
    std::uint64_t handle = 0;
  };
  struct answer {
    std::uint32_t status;
    json body;
    std::uint64_t value;
  };
  static answer call(wire::Connection& c, json req) {
    std::string text = req.dump();
    wire::Request r{wire::Op::File};
    // The request only views the bytes of text, which therefore has to live until Call returns.
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wire::Reply a = c.Call(r);
    // Parsing is told not to throw. Malformed text gives a discarded value, which the callers' own
    // checks then reject as unreadable.
    json j = a.data.empty() ? json::object() : json::parse(a.data.begin(), a.data.end(), nullptr, false);
    return {a.status, j, a.value};
  }
  answer callOn(VirtualDiskHandle h, json req) {
    // The copied entry shares ownership of the connection, so a CloseHandle on another thread
    // cannot destroy it during this call. The lock covers only the lookup, not the round trip.
    openDisk d;
    {
      std::lock_guard lock(mu_);
      auto it = open_.find(h);
      if (it == open_.end()) return {6, json::object(), 0};  // ERROR_INVALID_HANDLE
      d = it->second;
    }
    req["handle"] = d.handle;
    return call(*d.conn, std::move(req));
  }

  std::shared_ptr<const winsim::Machine> m_;
  std::mutex mu_;
  // Guarded by mu_, together with next_.
  std::map<VirtualDiskHandle, openDisk> open_;
  VirtualDiskHandle next_ = 0x40;
};

}  // namespace

// Each binding has its own handle table, so a handle must go back to the binding that issued it.
// The same number in another one may name a different disk.
std::shared_ptr<VirtDisk> NewSimulatedVirtDisk(std::shared_ptr<const winsim::Machine> machine) {
  return std::make_shared<simVirtDisk>(std::move(machine));
}

std::shared_ptr<VirtDisk> DefaultVirtDisk() {
  static auto v = NewSimulatedVirtDisk(winsim::Machine::Default());
  return v;
}

}  // namespace kelvo::agent::platform::windows::hyperv
