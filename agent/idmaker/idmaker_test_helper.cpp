// A second process enumerating the test inventory on the same store file:
//   <file> <extra>   opens the store, prints "ready", waits for a line on
//                    standard input, then makes the identifiers of
//                    MakeInventory(extra) (disks with their partitions,
//                    volumes, and two extents of every kept volume) and prints
//                    one "<object> <identifier>" line per object
#include <cstdio>
#include <iostream>
#include <string>

#include "agent/idmaker/idmaker.h"
#include "agent/idmaker/testing_test.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  using namespace kelvo::agent::idmaker;
  if (argc != 3) {
    std::fprintf(stderr, "usage: <file> <extra>\n");
    return 1;
  }
  auto store = agent::db::DB::New(argv[1], nullptr);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error()->Text().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  auto inv = testing_::MakeInventory(std::stoi(argv[2]));
  auto disks = DiskIDMaker(**store, common::slog::Default()).CreateOrRetrieveDiskIDs(inv.Disks);
  if (!disks) {
    std::fprintf(stderr, "disks: %s\n", disks.error()->Text().c_str());
    return 3;
  }
  for (const auto& d : *disks) {
    std::printf("disk%u %s\n", d->PhysicalDiskNumber, d.DiskID.Text().c_str());
    for (const auto& p : d.Partitions) {
      std::printf("part%u.%llu %s\n", p->PhysicalDiskNumber, static_cast<unsigned long long>(p->PartitionNumber),
                  p.PartitionID.Text().c_str());
    }
  }
  auto volumes = VolumeIDMaker(**store).CreateOrRetrieveAllVolumeIDs(inv.Volumes);
  for (const auto& v : *volumes) {
    std::printf("vol%s %s\n", v->GUID.c_str(), v.VolumeID.Text().c_str());
    auto extents = ExtentIDMaker(**store).CreateOrRetrieveExtentIDs(v.VolumeID, testing_::MakeExtents());
    if (!extents) {
      std::fprintf(stderr, "extents: %s\n", extents.error()->Text().c_str());
      return 4;
    }
    for (const auto& e : *extents)
      std::printf("ext%s.%d %s\n", v->GUID.c_str(), e.ExtentIndex, e.ExtentID.Text().c_str());
  }
  std::fflush(stdout);
  return (*store)->Close() ? 0 : 5;
}
