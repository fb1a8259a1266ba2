#include "platform/simkernel/filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/simkernel/cbt_filter.h"

namespace kelvo::platform::simkernel {

namespace {

class RecordingFilter final : public VolumeFilter {
 public:
  explicit RecordingFilter(std::string path) : path_(std::move(path)) {}

  void Start(const VolumeRec& v) override { record({{"event", "start"}, {"volume", v.guid}}); }
  std::uint32_t Write(const VolumeRec& v, std::int64_t offset, std::span<const std::uint8_t> data,
                      const Next& next) override {
    record({{"event", "write"}, {"volume", v.guid}, {"offset", offset}, {"length", data.size()}});
    return next(offset, data);
  }
  void Shutdown(const VolumeRec& v) override { record({{"event", "shutdown"}, {"volume", v.guid}}); }

 private:
  void record(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard lock(mu_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write of one line: appends of whole lines never interleave.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  std::mutex mu_;
  std::string path_;
};

}  // namespace

std::shared_ptr<VolumeFilter> NewFilter(const std::string& name, const winsim::Machine& machine, FilterHost* host) {
  if (name == kChangeTrackingFilter) return NewChangeTrackingFilter(machine, host);
  if (name == kRecordingFilter) return std::make_shared<RecordingFilter>(machine.File("disks/kelvorec.jsonl"));
  return nullptr;
}

}  // namespace kelvo::platform::simkernel
