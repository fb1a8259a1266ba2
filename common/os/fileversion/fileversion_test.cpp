#include "common/os/fileversion/fileversion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/os/fileversion/fileversion_internal.h"
#include "common/os/fileversion/fileversion_posix.h"
#include "platform/winsim/init.h"
#include "platform/winsim/pe_image.h"

namespace kelvo::common::os::fileversion {
namespace {

namespace winsim = platform::winsim;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t failure(const std::expected<std::string, std::uint32_t>& r) { return r ? 0 : r.error(); }

#ifdef KELVO_FIXTURE_DIR
TEST(FileVersion, ReadsWhatAResourceCompilerWrote) {
  auto block = VersionResourceOfImage(slurp(KELVO_FIXTURE_DIR "/fixture.dll"));
  ASSERT_TRUE(block) << block.error();
  Info info = FromBlock(*block);
  EXPECT_EQ(info.Locales, (std::vector<Locale>{{0x409, 1200}, {0x407, 1252}}));
  FixedFileInfo f = info.FixedInfo();
  EXPECT_EQ((std::array{f.Major, f.Minor, f.Build, f.Patch}), (std::array<std::uint16_t, 4>{10, 0, 19041, 3636}));
  EXPECT_EQ((std::array{f.ProductMajor, f.ProductBuild, f.ProductPatch}), (std::array<std::uint16_t, 3>{10, 19041, 7}));
  EXPECT_EQ(f.FileFlagsMask, 0x3fu);
  EXPECT_EQ(f.FileOs, 0x40004u);
  EXPECT_EQ(f.FileType, 2u);
  auto company = info.Query("\\stringfileinfo\\040904b0\\CompanyName");  // keys compare without case
  ASSERT_TRUE(company);
  EXPECT_EQ(*company, std::string("K\0e\0l\0v\0o\0 \0T\0e\0s\0t\0\0\0", 22));

  EXPECT_EQ(failure(VersionResourceOfImage(slurp(KELVO_FIXTURE_DIR "/fixture-nores.dll"))), 1812u);
}

// Every cut of a real image and of its block is refused or read, never read
// past its end (the sanitizers watch).
TEST(FileVersion, TruncatedImagesAndBlocksAreRefusedSafely) {
  std::string image = slurp(KELVO_FIXTURE_DIR "/fixture.dll");
  auto whole = VersionResourceOfImage(image);
  ASSERT_TRUE(whole);
  for (size_t n = 0; n < image.size(); n += 7) {
    auto r = VersionResourceOfImage(std::string_view(image).substr(0, n));
    if (r) {
      EXPECT_EQ(*r, *whole) << n;
    }
  }
  const std::string& b = *whole;
  for (size_t n = 0; n < b.size(); ++n) {
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(b.data()), n);
    for (auto q : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904B0\\FileVersion"}) {
      auto v = WalkBlock(span, q);
      if (v) {
        EXPECT_LE(v->offset + (v->text ? 2 : 1) * v->length, n);
      }
    }
  }
}
#endif

TEST(FileVersion, NonImagesAndMissingTablesAndFixedParts) {
  EXPECT_EQ(failure(VersionResourceOfImage("not an executable")), 193u);
  EXPECT_EQ(failure(VersionResourceOfImage(winsim::BuildPEImage(""))), 1812u);

  winsim::VersionResource noTable;
  noTable.fileVersion = {1, 2, 3, 4};
  noTable.translations.clear();
  Info info = FromBlock(winsim::BuildVersionBlock(noTable));
  EXPECT_EQ(info.Locales, DefaultLocales);
  EXPECT_EQ(internal::ReadLocales(info).error()->Text().rfind("failed to get Translation property from a windows object: ", 0),
            0u);

  // A Translation value of 6 bytes, and one of 2.
  winsim::VersionResource odd;
  odd.translations = {{0x409, 1200}, {0x407, 0}};
  std::string block = winsim::BuildVersionBlock(odd);
  size_t at = block.find(std::string("T\0r\0a\0n\0s", 9));
  ASSERT_NE(at, std::string::npos);
  block[at - 4] = 6;  // wValueLength of the Translation node
  EXPECT_EQ(internal::ReadLocales(Info(block)).error()->Text(), "get wrong locales len in a windows object");
  EXPECT_EQ(FromBlock(block).Locales, DefaultLocales);
  block[at - 4] = 2;
  EXPECT_EQ(internal::ReadLocales(Info(block)).error()->Text(), "get empty locales array in a windows object");

  // A root without the fixed structure.
  std::string bare(6, '\0');
  for (char c : std::string_view("VS_VERSION_INFO\0", 16)) bare += {c, '\0'};
  bare[0] = static_cast<char>(bare.size());
  EXPECT_EQ(Info(bare).FixedInfo(), FixedFileInfo{});
}

TEST(FileVersion, NewOnTheSimulatedMachine) {
  auto root = std::filesystem::temp_directory_path() / ("fv-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  ASSERT_TRUE(winsim::InitMachine(root.string()));
  winsim::Machine m(root.string());

  auto info = NewOnMachine(m, "C:\\Windows\\System32\\kernel32.dll");
  ASSERT_TRUE(info) << info.error()->Text();
  FixedFileInfo f = info->FixedInfo();
  EXPECT_EQ((std::array{f.Major, f.Minor, f.Build, f.Patch}), (std::array<std::uint16_t, 4>{10, 0, 19041, 3636}));
  EXPECT_EQ(info->Locales, (std::vector<Locale>{{0x409, 1200}}));

  struct Case {
    std::string path, fault, text;
  } cases[] = {
      {"C:\\Windows\\System32\\missing.dll", "",
       "failed to get VersionInfo: failed to get memory size for VersionInfo slice: The system cannot find the file "
       "specified."},
      {"C:\\Windows\\System32\\vssadmin.exe", "",
       "failed to get VersionInfo: failed to get memory size for VersionInfo slice: %1 is not a valid Win32 "
       "application."},
      {"C:\\Windows\\System32\\kernel32.dll", R"({"op": "GetFileVersionInfo", "error": 5})",
       "failed to get VersionInfo: failed to get VersionInfo from windows: Access is denied."},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) {
      ASSERT_TRUE(m.Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(c.fault))));
    }
    auto r = NewOnMachine(m, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error()->Text(), c.text);
    EXPECT_TRUE(errs::As<errs::SysError>(r.error())) << "the system error stays reachable";
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelvo::common::os::fileversion
