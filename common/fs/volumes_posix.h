// Linux only: files on the simulated machine's volumes. A volume with a disk
// image holds a real file system that only the machine's kernel daemon
// mounts, so the file facility sends the paths on such volumes to it: drive
// letters of those volumes (C:'s ProgramData, Program Files and Windows stay
// host folders, where the agent keeps its own files), volume GUID paths and
// device paths. Every other path stays a host folder under the machine's
// root.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fs.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::fs::internal {

// What a handle of a kernel-served file tells of its file, as
// GetFileInformationByHandle does.
struct VolumeFileFacts {
  std::uint64_t volumeSerial = 0;
  std::uint64_t fileId = 0;
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
};

// A folder of a kernel-served volume held open. Its calls name one element
// inside the very folder the handle holds, wherever it has moved since, and
// never follow a reparse point at that name. Safe from several threads (the
// files it creates share its connection, whose calls are serialised).
class VolumeDir {
 public:
  virtual ~VolumeDir() = default;
  virtual errs::Result<VolumeFileFacts> Facts() = 0;
  // Write-only, failing with EEXIST when the name exists.
  virtual errs::Result<std::unique_ptr<File>> CreateExclusive(const std::string& name) = 0;
  // A second name; an existing newName fails with EEXIST and stays.
  virtual errs::Status Link(const std::string& oldName, const std::string& newName) = 0;
  virtual errs::Status Remove(const std::string& name) = 0;
  virtual errs::Status Close() = 0;
};

class Volumes {
 public:
  explicit Volumes(std::shared_ptr<const platform::winsim::Machine> m) : m_(std::move(m)) {}

  // Whether the kernel serves path.
  bool Routed(std::string_view path);

  errs::Result<FileInfo> Stat(const std::string& path, bool lstat);
  errs::Status Mkdir(const std::string& path);
  errs::Result<std::vector<DirEntry>> ReadDir(const std::string& path);
  errs::Status Remove(const std::string& path);
  errs::Status Rename(const std::string& from, const std::string& to);
  errs::Result<std::unique_ptr<File>> Open(const std::string& path, int flags);
  // A folder for the calls relative to it (following reparse points on the
  // way, as opening a path does).
  errs::Result<std::unique_ptr<VolumeDir>> OpenDir(const std::string& path);
  // The facts of path itself, a reparse point at its end not followed.
  errs::Result<VolumeFileFacts> FactsNoFollow(const std::string& path);

 private:
  // The letters of volumes with a file system in an image, from the
  // machine's disk table (read again when it changes).
  std::set<char> letters();

  std::shared_ptr<const platform::winsim::Machine> m_;
  std::mutex mu_;
  struct timespec seen_ {};
  ino_t seenIno_ = 0;
  off_t seenSize_ = -1;
  std::set<char> letters_;
};

}  // namespace kelvo::common::fs::internal
