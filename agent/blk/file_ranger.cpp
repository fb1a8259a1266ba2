#include <algorithm>

#include "agent/blk/sources.h"
#include "common/disk/diskfs/util/le.h"
#include "common/fs/utf16.h"

namespace kelvo::agent::blk {

namespace {

using common::disk::diskfs::util::GetLE;
using common::disk::diskfs::util::PutLE;

constexpr std::uint32_t kErrorHandleEOF = 38;
constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT";

// The ranges of the file at path in cluster units, sorted; empty for a
// file whose data lives in its record.
errs::Result<std::vector<RangePtr>> fileRanges(const std::shared_ptr<device::Devices>& devices,
                                              const std::string& path) {
  auto f = NtFileOpenDelete(devices, path);
  if (!f) {
    common::slog::Warn("Failed to open file, extents cannot be queried", "file_path", path, "error", f.error());
    return std::unexpected(f.error());
  }
  common::slog::Trace("Opened file to get file ranges", "file_path", path);
  struct closer {
    NTFile& f;
    const std::string& path;
    ~closer() {
      if (auto s = f.Close(); !s) common::slog::Warn("Failed to close file handle", "error", s.error(), "file_path", path);
    }
  } close{*f, path};

  std::vector<RangePtr> ranges;
  std::int64_t vcn = 0;
  while (true) {
    std::uint8_t in[8];
    PutLE<std::int64_t>(in, 0, vcn);
    std::vector<std::uint8_t> buf(kBitmapWindowBytes, 0);
    auto n = devices->DeviceIoControl(f->Handle, device::FsctlGetRetrievalPointers, in, buf);
    std::uint32_t returned = 0;
    if (n) {
      returned = *n;
    } else {
      std::uint32_t code = static_cast<std::uint32_t>(errs::SysCode(n.error()));
      if (code == kErrorHandleEOF) {
        // Either the data lives in the file's record (no extents at all),
        // or the previous answer filled its buffer exactly with the last
        // extents: the ranges gathered so far are the whole file.
        if (ranges.empty()) {
          common::slog::Warn("Failed to get file extents, end of file indicates file is resident and has no extents",
                             "file_path", path, "error", n.error());
        }
        break;
      }
      if (code != device::ErrorMoreData) return std::unexpected(n.error());
      returned = static_cast<std::uint32_t>(buf.size());
    }
    auto decoded = DecodePointersBuffer(std::span<const std::uint8_t>(buf).first(returned));
    if (!decoded) {
      common::slog::Warn("Failed to get decode extents buffer", "file_path", path, "error", decoded.error());
      return std::unexpected(decoded.error());
    }
    vcn = decoded->StartingVcn;
    for (const auto& e : decoded->Extents) {
      if (e.Lcn >= 0 && e.NextVcn >= vcn) {
        auto r = std::make_shared<Range>(Range{static_cast<std::uint64_t>(e.Lcn),
                                               static_cast<std::uint64_t>(e.NextVcn - vcn)});
        common::slog::Trace("Added file range", "file_path", path, "offset", r->Offset, "length", r->Length);
        ranges.push_back(std::move(r));
      }
      vcn = e.NextVcn;
    }
    if (returned < kBitmapWindowBytes) break;
  }
  std::sort(ranges.begin(), ranges.end(), [](const RangePtr& a, const RangePtr& b) { return CmpRanges(*a, *b) < 0; });
  return ranges;
}

}  // namespace

std::string NTPathName(std::string_view path) {
  if (path.starts_with(kGlobalRoot)) path.remove_prefix(kGlobalRoot.size());
  if (path.empty() || path.front() != '\\') return "\\??\\" + std::string(path);
  return std::string(path);
}

errs::Result<NTFile> NtFileOpenDelete(const std::shared_ptr<device::Devices>& devices, const std::string& path) {
  if (path.empty()) return std::unexpected(errs::New("file path is empty"));
  std::string name = NTPathName(path);
  // The counted string: UTF-16 without a NUL inside, its byte length and
  // the terminator's within a u16.
  auto wide = common::fs::ToUTF16(name);
  if (!wide || name.find('\0') != std::string::npos || wide->size() * 2 + 2 > 0xFFFF) {
    return std::unexpected(errs::WrapMessage("error creating UnicodeString", errs::New("error converting string to UTF16")));
  }
  device::Handle h = 0;
  std::uint32_t status = devices->NtCreateFile(name, device::AccessDelete, device::FileAttributeNormal,
                                               device::FileShareRead | device::FileShareWrite, device::NtFileOpen,
                                               device::NtFileNonDirectoryFile, h);
  if (status != 0) {
    std::uint32_t dos = devices->RtlNtStatusToDosError(status);
    auto last = std::make_shared<errs::SysError>(static_cast<int>(dos), "NtCreateFile", "NtCreateFile failed");
    return std::unexpected(errs::WrapMessage("error with NtCreateFile", last, "nt_status", status, "dos_error", dos));
  }
  return NTFile(devices, h);
}

errs::Result<RetrievalPointers> DecodePointersBuffer(std::span<const std::uint8_t> buffer) {
  // Not the end-of-input value: a cut answer is a failure, never the end.
  static const errs::Err& unexpectedEnd = *new errs::Err(errs::Plain("unexpected EOF"));
  auto short_ = [] { return std::unexpected(unexpectedEnd); };
  if (buffer.size() < 4) return short_();
  RetrievalPointers out;
  out.ExtentCount = GetLE<std::uint32_t>(buffer, 0);
  if (out.ExtentCount > kMaxExtents) {
    return std::unexpected(errs::New("extentCount exceeds maxExtents", "extent_count", out.ExtentCount));
  }
  if (buffer.size() < 16) return short_();
  out.StartingVcn = GetLE<std::int64_t>(buffer, 8);
  if (buffer.size() < 16 + std::size_t{out.ExtentCount} * 16) return short_();
  out.Extents.reserve(out.ExtentCount);
  for (std::size_t i = 0; i < out.ExtentCount; ++i) {
    out.Extents.push_back(Extent{GetLE<std::int64_t>(buffer, 16 + 16 * i), GetLE<std::int64_t>(buffer, 24 + 16 * i)});
  }
  return out;
}

errs::Result<RangePtr> FileRanger::Next() {
  if (ranges_.empty()) {
    auto r = fileRanges(devices_, filePath_);
    if (!r) return std::unexpected(r.error());
    ranges_ = std::move(*r);
    rangeIdx_ = 0;
    if (ranges_.empty()) return std::unexpected(errs::EndOfFile());
  }
  if (rangeIdx_ >= ranges_.size()) return std::unexpected(errs::EndOfFile());
  return ranges_[rangeIdx_++];
}

std::shared_ptr<FileRanger> NewFileRanger(std::string filePath) {
  return std::make_shared<FileRanger>(device::Default(), std::move(filePath));
}
std::shared_ptr<FileRanger> NewFileRanger(std::shared_ptr<device::Devices> devices, std::string filePath) {
  return std::make_shared<FileRanger>(std::move(devices), std::move(filePath));
}

}  // namespace kelvo::agent::blk
