// A machine with disks for the simulated kernel's tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errs/errors.h"
#include "platform/simkernel/filter.h"
#include "platform/simkernel/kernel.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/init.h"
#include "platform/winsim/registry.h"

namespace kelvo::platform::simkernel::testing {

constexpr std::int64_t MiB = 1 << 20;

// The system error code a failing call carries; 0xFFFFFFFF when it carries
// none.
inline std::uint32_t code(const common::errs::Err& e) {
  auto s = common::errs::As<common::errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0xFFFFFFFF;
}

// A value's bytes, as a control takes its input.
template <typename T>
std::vector<std::uint8_t> Bytes(const T& v) {
  std::vector<std::uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// A shell command's standard output and its exit code (-1: it did not exit).
inline std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return {"", -1};
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// Bytes as lower-case hexadecimal, as file requests carry data.
inline std::string hex(const std::string& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {kDigits[c >> 4], kDigits[c & 15]};
  return s;
}

// n bytes of a seeded generator.
inline std::string random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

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

  // Makes the one filter every volume runs (in place of the recording one).
  void useFilter(const std::string& filter) {
    winsim::RegValue v;
    v.type = winsim::RegType::MultiSz;
    v.strings = {filter};
    ASSERT_TRUE(winsim::Registry(m_).Set(kVolumeClassKey, kUpperFilters, v));
  }

  // Boots the machine's kernel in this process (with the file-system
  // mounter, when given) and serves it on the machine's socket, as the
  // daemon would, for the device calls and the machine's programs.
  void serve(Mounter mounter = nullptr) {
    kernel_ = std::make_shared<Kernel>(m_);
    if (mounter) kernel_->SetMounter(std::move(mounter));
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<Server>(kernel_, SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });
  }
  // Stops serving and shuts the kernel down; nothing when not serving.
  void stopServing() {
    if (!server_) return;
    server_->Stop();
    if (serving_.joinable()) serving_.join();
    kernel_->Shutdown();
    server_.reset();
    kernel_.reset();
  }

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
  // While serving.
  std::shared_ptr<Kernel> kernel_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace kelvo::platform::simkernel::testing
