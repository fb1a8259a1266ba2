// The inventory the identifier tests enumerate, shared by the test and its
// helper process: disks with unique, shared and empty serials, partitions,
// and volumes with and without GUID and recognised file system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/backup/model.h"
#include "common/disk/types/types.h"

namespace kelvo::agent::idmaker::testing_ {

namespace types = common::disk::types;

struct Inventory {
  std::vector<std::shared_ptr<types::DiskInfo>> Disks;
  std::vector<std::shared_ptr<types::VolumeInfo>> Volumes;
};

inline std::shared_ptr<types::DiskInfo> MakeDisk(std::uint32_t number, std::string serial, std::string productSerial,
                                                 int partitions) {
  auto d = std::make_shared<types::DiskInfo>();
  d->PhysicalDiskNumber = number;
  d->Device = "\\\\.\\PhysicalDrive" + std::to_string(number);
  d->Serial = std::move(serial);
  d->ProductSerial = std::move(productSerial);
  for (int i = 0; i < partitions; ++i) {
    auto p = std::make_shared<types::PartitionInfo>();
    p->PhysicalDiskNumber = number;
    p->PartitionNumber = static_cast<std::uint64_t>(i + 1);
    p->StartBytePosition = p->PartitionDataBytePosition = (1 + i * 512) * std::int64_t{1} << 20;
    d->Partitions.push_back(p);
  }
  return d;
}

inline std::shared_ptr<types::VolumeInfo> MakeVolume(std::string guid, bool recognized) {
  auto v = std::make_shared<types::VolumeInfo>();
  v->GUID = std::move(guid);
  v->RootPath = v->GUID.empty() ? "" : "\\\\?\\Volume{" + v->GUID + "}\\";
  v->RootPathValid = true;
  v->FileSystemRecognized = recognized;
  v->FileSystem.value = recognized ? "NTFS" : "";
  v->Size = 1 << 30;
  return v;
}

// extra adds that many plain disks (and volumes) to the fixed cases.
inline Inventory MakeInventory(int extra = 0) {
  Inventory inv;
  inv.Disks = {
      MakeDisk(0, "2882343476", "P0", 2),                                    // MBR signature
      MakeDisk(1, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9a0b1", "P1", 3),      // GPT
      MakeDisk(2, "cloned", "PA", 2),  // two disks with one serial, told apart by product serial
      MakeDisk(3, "cloned", "PB", 2),
      MakeDisk(4, "", "", 1),  // no serial at all: told apart by device
      MakeDisk(5, "", "", 1),
  };
  inv.Volumes = {MakeVolume("11111111-0000-0000-0000-000000000001", true),
                 MakeVolume("11111111-0000-0000-0000-000000000002", false), MakeVolume("", true)};
  for (int i = 0; i < extra; ++i) {
    inv.Disks.push_back(MakeDisk(static_cast<std::uint32_t>(10 + i), "extra-" + std::to_string(i), "", 2));
    inv.Volumes.push_back(MakeVolume("22222222-0000-0000-0000-" + std::to_string(100000000000 + i), true));
  }
  return inv;
}

// Two pieces of a volume on the first two partitions of disk 0.
inline std::vector<common::backup::VolumeExtent> MakeExtents() {
  std::vector<common::backup::VolumeExtent> out;
  for (int i = 0; i < 2; ++i) {
    common::backup::VolumeExtent e;
    e.BackingKind = "partition";
    e.VolumeOffsetBytes = i * (std::int64_t{1} << 29);
    e.BackingOffsetBytes = 0;
    e.LengthBytes = std::uint64_t{1} << 29;
    e.ExtentIndex = i;
    out.push_back(e);
  }
  return out;
}

}  // namespace kelvo::agent::idmaker::testing_
