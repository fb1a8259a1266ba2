// A machine with disks for the simulated kernel's tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simkernel/filter.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/init.h"
#include "platform/winsim/registry.h"

namespace kelvo::platform::simkernel::testing {

constexpr std::int64_t MiB = 1 << 20;

// A fresh machine whose volumes run the recording filter.
class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("simk-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine(dir_.string()));
    m_ = std::make_shared<const winsim::Machine>(dir_.string());
    winsim::RegValue v;
    v.type = winsim::RegType::MultiSz;
    v.strings = {kRecordingFilter};
    ASSERT_TRUE(winsim::Registry(m_).Set(kVolumeClassKey, kUpperFilters, v));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::uint32_t addDisk(const std::string& style, std::int64_t size, std::uint32_t sector = 512) {
    DiskParams s;
    s.style = style;
    s.size = size;
    s.sectorSize = sector;
    s.model = "Kelvo  Test   Disk ";
    auto n = Storage(m_).AddDisk(s);
    EXPECT_TRUE(n) << n.error()->Text();
    return n ? *n : 0;
  }
  std::string addVolume(VolumeParams s) {
    auto g = Storage(m_).AddVolume(s);
    EXPECT_TRUE(g) << g.error()->Text();
    return g ? *g : "";
  }
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(m_->File("disks/kelvorec.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string image(std::uint32_t disk) const {
    auto t = Storage(m_).Load();
    return Storage(m_).ImagePath(*t->Disk(disk));
  }
  std::vector<std::uint8_t> imageBytes(std::uint32_t disk, std::int64_t offset, size_t n) const {
    std::ifstream in(image(disk), std::ios::binary);
    in.seekg(offset);
    std::vector<std::uint8_t> b(n);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
  }

  std::filesystem::path dir_;
  std::shared_ptr<const winsim::Machine> m_;
};

}  // namespace kelvo::platform::simkernel::testing
