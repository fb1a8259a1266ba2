// The box's copies: one sparse image per volume and per disk under its own
// folder, named only from identifiers that passed their patterns, written
// from the agent's data requests after every range of a request has been
// checked, so a refused request leaves the images as they were.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/errs/errors.h"

namespace apipb::v1 {
class Message;
}
namespace devicepb::agent::v1 {
class BackupDataRequest;
class BackupDiffMergeDataRequest;
class BackupDiffMergeDataResponse;
}  // namespace devicepb::agent::v1

namespace kelvo::tools::box {

namespace errs = common::errs;

// The largest diff-merge range the box hashes.
inline constexpr int64_t maxDiffMergeRange = 8 << 20;

class ImageStore {
 public:
  explicit ImageStore(std::string root) : root_(std::move(root)) {}
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // Opens (creating when missing) the image of a volume ("volume") or disk
  // ("raw") for the running backup, with the size the agent's inventory
  // gives; an existing image keeps its bytes, so a later backup lands on
  // the previous one.
  errs::Status Prepare(const std::string& data_type, const std::string& id, uint64_t size);
  // Forgets every prepared image (the backup ended).
  void Release();
  // The path of an image (whether or not it exists).
  std::string ImagePath(const std::string& data_type, const std::string& id) const;

  // Stores the request's ranges (bytes from the ranges or from the
  // envelope's data list; holes punched).
  errs::Status Write(const devicepb::agent::v1::BackupDataRequest& req, const apipb::v1::Message& env);
  // Compares each range's hash with XXH64 of the stored bytes.
  errs::Status DiffMerge(const devicepb::agent::v1::BackupDiffMergeDataRequest& req,
                         devicepb::agent::v1::BackupDiffMergeDataResponse& resp);
  // The data ranges (offset, length) written to a disk's image since the
  // images were prepared, in order.
  std::vector<std::pair<int64_t, int64_t>> RawRanges(const std::string& disk_id);
  // A fixed function of the copy: XXH64 of its first MiB and its size.
  errs::Result<uint64_t> PrefixHash(const std::string& volume_id);

 private:
  // An open image; closed when the last user lets it go, so a request
  // still writing when the next backup replaces the images never writes
  // through a descriptor number that was closed and reused.
  struct image {
    int fd = -1;
    uint64_t size = 0;
    ~image();
  };
  using imagePtr = std::shared_ptr<const image>;
  errs::Result<imagePtr> find(const std::string& data_type, const std::string& volume_id,
                           const std::string& disk_id);
  std::string root_;
  std::mutex mu_;
  std::map<std::string, imagePtr> images_;  // by ImagePath
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> rawRanges_;  // by disk ID
};

}  // namespace kelvo::tools::box
