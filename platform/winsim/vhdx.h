// A small reader of VHDX image files, for the simulated machine only: the
// header with the higher sequence number, the region table, the metadata
// items the virtual disk API reports (size, block size, sector sizes, the
// virtual disk identifier) and the block allocation table, through which a
// range of the virtual disk maps to the file. Images whose log still holds
// entries, differencing images and allocation entries only a differencing
// image may hold are refused: the machine never writes any of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

struct VhdxInfo {
  std::uint64_t virtualSize = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t logicalSectorSize = 512;
  std::uint32_t physicalSectorSize = 4096;
  // The virtual disk identifier as stored (a Windows GUID's bytes).
  std::array<std::uint8_t, 16> diskID{};
};

class VhdxImage {
 public:
  static errs::Result<VhdxImage> Open(const std::string& path);

  const VhdxInfo& Info() const { return info_; }
  std::uint64_t BlockCount() const { return offsets_.size(); }
  // The file offset of a block's data; 0 for a block without data (not
  // present, undefined, zero or unmapped).
  std::uint64_t BlockOffset(std::uint64_t block) const { return offsets_.at(block); }
  // A stretch of the virtual disk: at fileOffset in the image file, or
  // zeros when fileOffset is 0 (blocks without data).
  struct Piece {
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
  };
  // The pieces of [offset, offset + length), cut at the virtual size: one
  // per run of blocks without data, one per run of blocks whose data lies
  // back to back in the file.
  std::vector<Piece> Map(std::uint64_t offset, std::uint64_t length) const;

 private:
  VhdxInfo info_;
  std::vector<std::uint64_t> offsets_;
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case, from a GUID's stored bytes.
std::string FormatWindowsGUID(const std::array<std::uint8_t, 16>& g);

}  // namespace kelvo::platform::winsim
