#include "tools/kelvo-box/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>

#include "apipb/v1/api.pb.h"
#include "common/id/id.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::tools::box {

namespace {

namespace dpb = devicepb::agent::v1;

// offset and length lie inside [0, size) without overflow.
bool inBounds(int64_t offset, int64_t length, uint64_t size) {
  if (offset < 0 || length < 0) return false;
  const auto o = static_cast<uint64_t>(offset), l = static_cast<uint64_t>(length);
  return o <= size && l <= size - o;
}

errs::Status writeAll(int fd, const std::string& bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errs::New("cannot write image", "errno", errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

errs::Status readAll(int fd, std::string& out, int64_t offset, size_t length) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errs::New("cannot read image", "errno", errno));
    if (n == 0) break;  // past the written end: zeros, as the image's size says
    done += static_cast<size_t>(n);
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), '\0');
  return {};
}

}  // namespace

ImageStore::image::~image() {
  if (fd >= 0) ::close(fd);
}

ImageStore::~ImageStore() { Release(); }

std::string ImageStore::ImagePath(const std::string& data_type, const std::string& id) const {
  return root_ + (data_type == "raw" ? "/disks/" : "/volumes/") + id + ".img";
}

errs::Status ImageStore::Prepare(const std::string& data_type, const std::string& id, uint64_t size) {
  // The identifier becomes a file name: only checked ones do.
  if (data_type == "volume") {
    if (auto v = common::id::ParseVolumeID(id); !v) return std::unexpected(v.error());
  } else if (data_type == "raw") {
    if (auto d = common::id::ParseDiskID(id); !d) return std::unexpected(d.error());
  } else {
    return std::unexpected(errs::New("unknown data type", "data_type", data_type));
  }
  const std::string path = ImagePath(data_type, id);
  std::lock_guard lock(mu_);
  if (images_.contains(path)) return {};
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errs::New("cannot open image", "path", path, "errno", errno));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return std::unexpected(errs::New("cannot size image", "path", path, "errno", errno));
  }
  auto img = std::make_shared<image>();
  img->fd = fd;
  img->size = size;
  images_[path] = std::move(img);
  return {};
}

void ImageStore::Release() {
  std::lock_guard lock(mu_);
  images_.clear();
  rawRanges_.clear();
}

errs::Result<ImageStore::imagePtr> ImageStore::find(const std::string& data_type, const std::string& volume_id,
                                                 const std::string& disk_id) {
  std::string id;
  if (data_type == "volume") {
    if (auto v = common::id::ParseVolumeID(volume_id); !v) return std::unexpected(v.error());
    id = volume_id;
  } else if (data_type == "raw") {
    if (auto d = common::id::ParseDiskID(disk_id); !d) return std::unexpected(d.error());
    id = disk_id;
  } else {
    return std::unexpected(errs::New("unknown data type", "data_type", data_type));
  }
  std::lock_guard lock(mu_);
  auto it = images_.find(ImagePath(data_type, id));
  if (it == images_.end()) {
    return std::unexpected(errs::New("no backup ordered for this data", "data_type", data_type, "id", id));
  }
  return it->second;
}

errs::Status ImageStore::Write(const dpb::BackupDataRequest& req, const apipb::v1::Message& env) {
  auto img = find(req.data_type(), req.volume_id(), req.disk_id());
  if (!img) return std::unexpected(img.error());
  const bool hole = req.data_range_type() == "hole";
  if (!hole && req.data_range_type() != "data") {
    return std::unexpected(errs::New("unknown data range type", "data_range_type", req.data_range_type()));
  }
  const bool envelope = env.data_size() > 0;
  if (envelope && (hole || env.data_size() != req.ranges_size())) {
    return std::unexpected(errs::New("envelope data list does not match the ranges", "ranges", req.ranges_size(),
                                     "data", env.data_size()));
  }
  // Every range is checked before the first byte is written.
  for (int i = 0; i < req.ranges_size(); ++i) {
    const auto& r = req.ranges(i);
    if (hole) {
      if (!r.data().empty()) return std::unexpected(errs::New("hole range carries bytes", "offset", r.offset()));
      if (r.length() <= 0 || !inBounds(r.offset(), r.length(), (*img)->size)) {
        return std::unexpected(errs::New("hole range outside the image", "offset", r.offset(), "length", r.length(),
                                         "size", (*img)->size));
      }
      continue;
    }
    if (envelope && !r.data().empty()) {
      return std::unexpected(errs::New("range carries bytes beside the envelope's data list", "offset", r.offset()));
    }
    const std::string& bytes = envelope ? env.data(i) : r.data();
    if (!inBounds(r.offset(), static_cast<int64_t>(bytes.size()), (*img)->size)) {
      return std::unexpected(errs::New("data range outside the image", "offset", r.offset(), "length", bytes.size(),
                                       "size", (*img)->size));
    }
  }
  for (int i = 0; i < req.ranges_size(); ++i) {
    const auto& r = req.ranges(i);
    if (hole) {
      if (::fallocate((*img)->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.offset(), r.length()) != 0) {
        return std::unexpected(errs::New("cannot punch hole", "errno", errno));
      }
      continue;
    }
    const std::string& bytes = envelope ? env.data(i) : r.data();
    if (auto st = writeAll((*img)->fd, bytes, r.offset()); !st) return st;
    if (req.data_type() == "raw" && !bytes.empty()) {
      std::lock_guard lock(mu_);
      rawRanges_[req.disk_id()].emplace_back(r.offset(), static_cast<int64_t>(bytes.size()));
    }
  }
  return {};
}

errs::Status ImageStore::DiffMerge(const dpb::BackupDiffMergeDataRequest& req, dpb::BackupDiffMergeDataResponse& resp) {
  auto img = find(req.data_type(), req.volume_id(), req.disk_id());
  if (!img) return std::unexpected(img.error());
  for (const auto& r : req.ranges()) {
    if (r.length() <= 0 || r.length() > maxDiffMergeRange || !inBounds(r.offset(), r.length(), (*img)->size)) {
      return std::unexpected(errs::New("diff-merge range refused", "offset", r.offset(), "length", r.length(),
                                       "size", (*img)->size));
    }
  }
  std::string buf;
  for (const auto& r : req.ranges()) {
    if (auto st = readAll((*img)->fd, buf, r.offset(), static_cast<size_t>(r.length())); !st) return st;
    auto* out = resp.add_ranges();
    out->set_offset(r.offset());
    out->set_length(r.length());
    out->set_changed(XXH64(buf.data(), buf.size(), 0) != r.hash());
  }
  return {};
}

std::vector<std::pair<int64_t, int64_t>> ImageStore::RawRanges(const std::string& disk_id) {
  std::lock_guard lock(mu_);
  auto it = rawRanges_.find(disk_id);
  return it == rawRanges_.end() ? std::vector<std::pair<int64_t, int64_t>>{} : it->second;
}

errs::Result<uint64_t> ImageStore::PrefixHash(const std::string& volume_id) {
  auto img = find("volume", volume_id, "");
  if (!img) return std::unexpected(img.error());
  std::string buf;
  const size_t n = static_cast<size_t>(std::min<uint64_t>((*img)->size, 1 << 20));
  if (auto st = readAll((*img)->fd, buf, 0, n); !st) return std::unexpected(st.error());
  return XXH64(buf.data(), buf.size(), (*img)->size);
}

}  // namespace kelvo::tools::box
