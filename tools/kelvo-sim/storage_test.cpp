// Black-box tests of the simulated storage: the real kelvo-sim builds a
// machine with disks and volumes and powers it on (starting the real
// kelvo-simd), and a program built on the agent's device calls, hard-linked
// into a bin folder with its kelvo-machine.conf, prints what it sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/command/command.h"

namespace kelvo::tools::sim {
namespace {

namespace fs = std::filesystem;
namespace command = common::command;
using nlohmann::json;

// The registry key of Windows' setup class for storage volumes. Its UpperFilters value lists the
// filter drivers placed above each volume.
constexpr const char* kFilters =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}";

// Gives each test a machine and a bin folder of its own, so tests share no disks, registry or
// daemon. Commands run through sim or simOK; what they did is checked through the probe, the image
// files or the filter's record.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the machine's socket path must fit a socket address.
    static int seq = 0;
    // The process ID keeps test programs that run side by side apart, and the counter does so for
    // tests within one process. A folder left by an earlier process with the same ID is removed
    // first.
    dir_ = fs::path(KELVO_TEST_DIR) / ("st" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    machine_ = (dir_ / "m").string();
    for (auto [from, to] : {std::pair{KELVO_SIM, "kelvo-sim"}, {KELVO_SIMD, "kelvo-simd"}, {KELVO_STORAGE_PROBE, "probe"}}) {
      // A hard link needs both names on one file system, so KELVO_TEST_DIR has to be on that of
      // the built programs.
      fs::create_hard_link(from, dir_ / "bin" / to);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program reads it.
    std::ofstream(dir_ / "bin" / "kelvo-machine.conf") << machine_ << "\n";
    ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
    // Set while the machine is still off, so that the recording filter is in place at the first
    // power-on. The tests' counts of recorded events rely on this.
    simOK({"reg", "set", kFilters, "UpperFilters", "REG_MULTI_SZ", "kelvorec"});
  }
  void TearDown() override {
    // The result is ignored because a test may have turned the machine off itself. It has to come
    // before the folder goes, since the command runs from there.
    sim({"power", "crash"});  // whatever the test left on
    fs::remove_all(dir_);
  }

  // Hands back the raw outcome without judging it, for the tests that expect a command to fail.
  command::Output sim(std::vector<std::string> args) {
    return runner_->RunWithOutput((dir_ / "bin" / "kelvo-sim").string(), args);
  }
  // A failure is noted with the command's output but does not stop the test, as ASSERT macros
  // cannot be used in a function that returns a value. Line ends are cut so that a printed ID can
  // be compared or passed on as an argument.
  std::string simOK(std::vector<std::string> args) {
    auto out = sim(args);
    EXPECT_TRUE(out) << out.output;
    std::string s = out.output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  json probe() {
    auto out = runner_->RunWithOutput((dir_ / "bin" / "probe").string(), {});
    EXPECT_TRUE(out) << out.output;
    // Output that is not JSON gives a discarded value instead of an exception, so a caller should
    // check is_object() first.
    return json::parse(out.output, nullptr, false);
  }
  // Asks kelvo-sim for the file name each time, as disks can come and go within a test. An unknown
  // number gives an empty path.
  std::string image(int disk) {
    json t = json::parse(simOK({"disk", "list"}));
    for (const auto& d : t["disks"]) {
      if (d["number"] == disk) return machine_ + "/disks/" + d["image"].get<std::string>();
    }
    return "";
  }
  json diskRec(int disk) {
    json t = json::parse(simOK({"disk", "list"}));
    for (const auto& d : t["disks"]) {
      if (d["number"] == disk) return d;
    }
    // An unknown disk gives a null value, not an empty object.
    return json();
  }
  // Reads the host's file directly, past the daemon and its filters. The offset counts from the
  // start of the disk, so callers add the partition's start. Bytes that could not be read stay
  // zero.
  std::string imageHex(int disk, std::int64_t offset, size_t n) {
    std::ifstream in(image(disk), std::ios::binary);
    in.seekg(offset);
    std::string b(n, '\0');
    in.read(b.data(), static_cast<std::streamsize>(n));
    std::string hex;
    // The high four bits choose the first digit and the low four the second: 0xba gives "ba".
    for (unsigned char c : b) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    return hex;
  }
  // Reads the filter's whole record again on each call, so the list grows over a test. A file that
  // does not exist yet gives an empty list.
  std::vector<json> recorded() {
    std::vector<json> out;
    std::ifstream in(machine_ + "/disks/kelvorec.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  fs::path dir_;
  std::string machine_;
  std::shared_ptr<command::Runner> runner_ = command::NewRunner();
};

// Builds the whole machine while it is off, turns it on once and checks a single probe answer
// against what was asked for. Standard Linux tools then read the same image files.
TEST_F(StorageTest, TheAgentSeesTheMachinesDisksAndVolumes) {
  // GPT disk 0: EFI system partition, C: and D: (also mounted at a folder).
  EXPECT_EQ(simOK({"disk", "add", "--size", "128M", "--model", "Kelvo SSD", "--serial", "SN0", "--bus", "nvme"}), "0");
  // Added first, so it starts at 1 MiB, where the check of its extent expects it. It has no
  // letter, which is how it is found again below.
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--kind", "efi", "--fs", "FAT32"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C", "--label", "System"});
  std::string d = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D", "--mount",
                         "C:\\mnt\\data\\"});
  // MBR disk 1: a primary volume, then the extended chain with two logical
  // ones and a BitLocker-locked one.
  simOK({"disk", "add", "--size", "64M", "--style", "mbr"});
  simOK({"volume", "add", "--disk", "1", "--size", "16M", "--letter", "E"});
  // Logical volumes sit in an extended partition, which takes a table entry of its own. That
  // shifts the numbers sfdisk shows at the end of this test.
  simOK({"volume", "add", "--disk", "1", "--size", "8M", "--kind", "logical", "--letter", "F"});
  simOK({"volume", "add", "--disk", "1", "--size", "8M", "--kind", "logical", "--letter", "G", "--cluster-shared"});
  simOK({"volume", "add", "--disk", "1", "--size", "8M", "--kind", "logical", "--letter", "B", "--bitlocker-locked"});
  // A removable disk, a raw disk, a drive without media.
  simOK({"disk", "add", "--size", "32M", "--style", "mbr", "--bus", "usb", "--removable", "--serial", "USB1"});
  simOK({"volume", "add", "--disk", "2", "--size", "16M", "--letter", "R", "--fs", "FAT32"});
  simOK({"disk", "add", "--size", "16M", "--style", "raw"});
  // Names no disk, so it adds to the volumes and letters expected below but not to the six disks.
  simOK({"volume", "add", "--letter", "X", "--not-ready", "--fs", "none"});
  // A volume spanned over two disks.
  simOK({"disk", "add", "--size", "32M"});
  simOK({"disk", "add", "--size", "32M"});
  // "5:8M" adds 8 MiB on disk 5 to the 8 MiB on disk 4, giving one volume with two extents.
  simOK({"volume", "add", "--disk", "4", "--size", "8M", "--span", "5:8M", "--letter", "S"});
  simOK({"power", "on"});

  json p = probe();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["disk_count"], 6);
  ASSERT_EQ(p["disks"].size(), 6u);
  json d0 = p["disks"][0];
  // Windows numbers partition styles 0 for MBR, 1 for GPT and 2 for raw; disks 1, 0 and 3 cover
  // the three.
  EXPECT_EQ(d0["style"], 1);
  EXPECT_EQ(d0["partitions"], 3);
  EXPECT_EQ(d0["size"], 128 << 20);
  EXPECT_EQ(d0["bytes_per_sector"], 512);
  // 12 is FixedMedia; the removable disk 2 answers 11, RemovableMedia.
  EXPECT_EQ(d0["media_type"], 12);
  EXPECT_EQ(d0["model"], "Kelvo SSD");
  EXPECT_EQ(d0["serial"], "SN0");
  EXPECT_EQ(p["disks"][1]["style"], 0);
  // The probe prints the signature as eight hexadecimal digits, which have to equal the table_id
  // text that kelvo-sim reports.
  EXPECT_EQ(p["disks"][1]["signature"], diskRec(1)["table_id"]);
  EXPECT_EQ(p["disks"][2]["media_type"], 11);
  EXPECT_TRUE(p["disks"][2]["instance_id"].get<std::string>().starts_with("USBSTOR\\")) << p["disks"][2];
  EXPECT_EQ(p["disks"][3]["style"], 2);

  // In order of the alphabet, not of creation: B was added after G but comes first.
  EXPECT_EQ(p["drives"], json({"B:\\", "C:\\", "D:\\", "E:\\", "F:\\", "G:\\", "R:\\", "S:\\", "X:\\"}));
  EXPECT_EQ(p["find_end"], 18);
  // The nine lettered volumes and the EFI partition.
  ASSERT_EQ(p["volumes"].size(), 10u);
  std::map<std::string, json> byLetter;
  for (const auto& v : p["volumes"]) {
    std::string first = v["paths"].empty() ? "" : v["paths"][0].get<std::string>();
    // Keyed by the first letter of the first path. Volumes without a path share the key "-", which
    // works while the EFI partition is the only one.
    byLetter[first.empty() ? "-" : first.substr(0, 1)] = v;
  }
  json esp = byLetter["-"];
  EXPECT_EQ(esp["file_system"], "FAT32");
  EXPECT_EQ(esp["extent"]["offset"], 1 << 20);
  EXPECT_EQ(byLetter["C"]["label"], "System");
  EXPECT_EQ(byLetter["D"]["guid_path"], "\\\\?\\Volume{" + d + "}\\");
  EXPECT_EQ(byLetter["D"]["paths"], json({"D:\\", "C:\\mnt\\data\\"}));
  // NTFS counts whole clusters, and the volume's last sector holds the
  // boot sector's copy.
  EXPECT_EQ(byLetter["D"]["total_bytes"], (32 << 20) - 4096);
  // 1 is ERROR_INVALID_FUNCTION: a volume outside a cluster refuses the query, and that refusal is
  // the answer "no". G, added with --cluster-shared, gives true.
  EXPECT_EQ(byLetter["D"]["clustered"], 1);
  EXPECT_TRUE(byLetter["D"]["device"].get<std::string>().starts_with("\\Device\\HarddiskVolume"));
  EXPECT_EQ(byLetter["F"]["extent"]["disk"], 1);
  EXPECT_EQ(byLetter["F"]["csv"], false);
  EXPECT_EQ(byLetter["G"]["csv"], true);
  EXPECT_EQ(byLetter["G"]["clustered"], true);
  EXPECT_EQ(d0["ioctl_model"], "Kelvo SSD");
  // The code Windows gives for a volume locked by BitLocker (FVE_E_LOCKED_VOLUME).
  EXPECT_EQ(byLetter["B"]["info_error"], 0x80310000u);
  // 2 is DRIVE_REMOVABLE; the 5 of X below is DRIVE_CDROM.
  EXPECT_EQ(byLetter["R"]["drive_type"], 2);
  EXPECT_EQ(byLetter["X"]["drive_type"], 5);
  // 21 is ERROR_NOT_READY. Without media both the volume information and the extents fail with it.
  EXPECT_EQ(byLetter["X"]["info_error"], 21);
  EXPECT_EQ(byLetter["X"]["extents_error"], 21);
  // 234 is ERROR_MORE_DATA: the two extents of the spanned volume do not fit the probe's buffer.
  EXPECT_EQ(byLetter["S"]["extents_error"], 234);

  // Tools nobody here wrote read the same tables.
  auto gpt = runner_->RunWithOutput("sgdisk", {"-p", image(0)});
  ASSERT_TRUE(gpt) << gpt.output;
  // EF00 is sgdisk's type code for an EFI system partition.
  EXPECT_NE(gpt.output.find("EF00"), std::string::npos) << gpt.output;
  EXPECT_NE(gpt.output.find("Number  Start (sector)"), std::string::npos) << gpt.output;
  // -v makes sgdisk check the table itself, so damage that the listing above would not show is
  // found here.
  auto v = runner_->RunWithOutput("sgdisk", {"-v", image(0)});
  EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
  auto mbr = runner_->RunWithOutput("sfdisk", {"--dump", image(1)});
  ASSERT_TRUE(mbr) << mbr.output;
  // Linux gives an MBR disk's four table entries the numbers 1 to 4 and starts logical partitions
  // at 5. So 1 is E, 2 the extended partition, and 5 to 7 are F, G and B.
  for (const char* part : {"img1 :", "img2 :", "img5 :", "img6 :", "img7 :"}) {
    EXPECT_NE(mbr.output.find(part), std::string::npos) << part << "\n" << mbr.output;
  }
  // Type f is an extended partition addressed by LBA.
  EXPECT_NE(mbr.output.find("type=f"), std::string::npos) << mbr.output;
}

// Follows one machine through power-on, reboot, crash and power-off, and counts the filter's
// events after each step. The counts build on one another, so an added write or power change
// shifts the later indexes.
TEST_F(StorageTest, WritesFiltersAndPowerStates) {
  simOK({"disk", "add", "--size", "64M"});
  std::string d = simOK({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"});
  EXPECT_FALSE(sim({"volume", "write", "D", "0", "00"})) << "the machine is off";
  simOK({"power", "on"});
  EXPECT_FALSE(sim({"power", "on"})) << "it is on already";
  // In bytes from the start of the disk. Adding it to a volume offset gives the place in the image
  // file.
  std::int64_t start = diskRec(0)["partitions"][0]["start"];

  simOK({"volume", "write", "D", "4096", "0badc0ffee"});
  // Looked up in the image while the machine is running, so the write has to reach the file
  // without waiting for a power-off.
  EXPECT_EQ(imageHex(0, start + 4096, 5), "0badc0ffee");
  EXPECT_EQ(simOK({"volume", "read", "\\\\?\\Volume{" + d + "}", "4096", "5"}), "0badc0ffee");
  // The physical disk's writes bypass the filters.
  simOK({"volume", "write", "\\\\.\\PhysicalDrive0", std::to_string(start + 8192), "abcd"});
  EXPECT_EQ(imageHex(0, start + 8192, 2), "abcd");
  std::vector<json> rec = recorded();
  // Just the start and the first write: the write through PhysicalDrive0 left no event, although
  // its bytes are in the image.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], (json{{"event", "start"}, {"volume", d}}));
  EXPECT_EQ(rec[1], (json{{"event", "write"}, {"volume", d}, {"offset", 4096}, {"length", 5}}));

  // A client killed in the middle of a request leaves the kernel serving.
  // Everything the child needs is made before the fork: it only calls
  // into the kernel.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sock = machine_ + "/simd.sock";
  // The extra byte is the closing NUL. Path and NUL have to fit sun_path, which is why the folder
  // names are kept short.
  std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  pid_t child = ::fork();
  // The child leaves by SIGKILL, so no destructors, stream flushes or test framework code run a
  // second time in it.
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Announces a frame of 1 MiB, but just four more bytes follow before the child dies. The
      // daemon is left with a request that will not be completed.
      std::uint32_t frameLength = 1 << 20;
      (void)!::write(fd, &frameLength, 4);
      (void)!::write(fd, "\x05\0\0\0", 4);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  // Waits for the child's death, so the read that follows is sent after the broken request was cut
  // off.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(simOK({"volume", "read", "D", "4096", "5"}), "0badc0ffee");

  simOK({"power", "reboot"});
  rec = recorded();
  // A reboot adds two events, the shutdown and the new start, to the two from before.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[2]["event"], "shutdown");
  EXPECT_EQ(rec[3]["event"], "start");
  // Disks and volumes come and go while the machine runs.
  simOK({"disk", "add", "--size", "16M"});
  std::string e = simOK({"volume", "add", "--disk", "1", "--size", "4M", "--letter", "E"});
  simOK({"volume", "write", "E", "0", "ee"});
  simOK({"disk", "remove", "1"});
  // Removing the disk took its volume along, so the letter no longer leads anywhere.
  EXPECT_FALSE(sim({"volume", "read", "E", "0", "1"}));

  simOK({"power", "crash"});
  EXPECT_FALSE(sim({"volume", "read", "D", "0", "1"})) << "the machine is off";
  rec = recorded();
  // Four from before plus the start of and the write to E. Neither the removed disk nor the crash
  // recorded a shutdown, in contrast to the power-off below.
  ASSERT_EQ(rec.size(), 6u);
  EXPECT_EQ(rec[4], (json{{"event", "start"}, {"volume", e}}));
  EXPECT_EQ(rec[5]["event"], "write");
  simOK({"power", "on"});
  simOK({"power", "off"});
  rec = recorded();
  ASSERT_EQ(rec.size(), 8u);
  EXPECT_EQ(rec[6], (json{{"event", "start"}, {"volume", d}}));
  EXPECT_EQ(rec[7], (json{{"event", "shutdown"}, {"volume", d}}));

  // Punching deallocates the image's blocks; the bytes read as zeros.
  simOK({"disk", "punch", "0", std::to_string(start), "1M"});
  // The punched 1 MiB starts at the partition, so it covers offset 4096, where 0badc0ffee was read
  // earlier.
  EXPECT_EQ(imageHex(0, start + 4096, 5), "0000000000");
}

// Files through the daemon's NTFS driver: what kelvo-sim puts is read back
// through the daemon, and by The Sleuth Kit from the image once the machine
// is off (the unmount at power-off leaves nothing in memory).
TEST_F(StorageTest, FilesOnAVolume) {
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D"});
  std::string host = (dir_ / "payload.bin").string();
  std::string payload(70000, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all clusters equal. The second term
  // grows by 16 or 17 from one 4096-byte cluster to the next, so neighbours that were swapped
  // would show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(host, std::ios::binary) << payload;
  EXPECT_FALSE(sim({"file", "put", "D", "\\x.bin", "--from", host})) << "the machine is off";

  simOK({"power", "on"});
  // The printed ID is the NTFS file reference, needed later to find the file in the image. No step
  // creates \Dir first: putting the file has to do it.
  std::uint64_t id = std::stoull(simOK({"file", "put", "D", "\\Dir\\x.bin", "--from", host}));
  simOK({"file", "put", "D", "\\Dir\\note.txt", "--data", "6869"});
  // Names are found without regard to case, as on NTFS. The bytes 68 69 given above are "hi".
  EXPECT_EQ(simOK({"file", "get", "D", "\\dir\\NOTE.TXT"}), "hi");
  std::string back = (dir_ / "back.bin").string();
  simOK({"file", "get", "D", "\\Dir\\x.bin", "--to", back});
  std::ifstream in(back, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);
  json list = json::parse(simOK({"file", "list", "D", "\\Dir"}));
  ASSERT_EQ(list.size(), 2u);
  // Listed by name: x.bin was put first but comes second.
  EXPECT_EQ(list[0]["name"], "note.txt");
  // Compares the whole object, so a member added to the listing breaks this line too.
  EXPECT_EQ(list[1], (json{{"name", "x.bin"}, {"file_id", id}, {"directory", false}, {"size", payload.size()}}));
  json ext = json::parse(simOK({"file", "extents", "D", "\\Dir\\x.bin"}));
  // 70000 bytes do not fit in a file record, so the data has clusters of its own. The check with
  // istat at the end uses the first of them.
  EXPECT_FALSE(ext["resident"]);
  EXPECT_FALSE(sim({"file", "get", "D", "\\Dir\\missing"}));
  // A second name for a file: a hard link, with its link count.
  EXPECT_EQ(simOK({"file", "link", "D", "\\Dir\\note.txt", "--link", "\\Dir\\again.txt"}), "2");
  EXPECT_EQ(simOK({"file", "get", "D", "\\Dir\\again.txt"}), "hi");
  EXPECT_FALSE(sim({"file", "link", "D", "\\Dir\\note.txt", "--link", "\\Dir\\x.bin"})) << "name taken";
  // A sparse file: its zero blocks stay holes, and it reads back whole.
  std::string holes(3 << 20, '\0');
  holes.replace(0, 5000, payload.substr(0, 5000));
  // Leaves zeros from 5000 to 2 MiB, and again from the end of this piece to 3 MiB.
  holes.replace(2 << 20, 70000, payload);
  std::ofstream(host, std::ios::binary | std::ios::trunc) << holes;
  simOK({"file", "put", "D", "\\Dir\\sparse.bin", "--from", host, "--sparse"});
  simOK({"file", "get", "D", "\\Dir\\sparse.bin", "--to", back});
  std::ifstream sparseBack(back, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sparseBack), {}), holes);
  json runs = json::parse(simOK({"file", "extents", "D", "\\Dir\\sparse.bin"}))["extents"];
  std::int64_t allocated = 0, hole = 0;
  // A negative lcn marks a run without clusters on disk, that is a hole; the other runs count as
  // allocated.
  for (const auto& r : runs) (r["lcn"].get<std::int64_t>() < 0 ? hole : allocated) += r["clusters"].get<std::int64_t>();
  // The 64 KiB blocks with data: the first, and two at 2 MiB.
  EXPECT_EQ(allocated, 3 * 16) << runs.dump();
  // 3 MiB are 768 clusters of 4096 bytes. Three 64 KiB blocks of 16 clusters hold data, which
  // leaves 720 for the holes.
  EXPECT_EQ(hole, (3 << 20) / 4096 - 3 * 16) << runs.dump();
  // A deleted name is gone; the file keeps its other name.
  simOK({"file", "delete", "D", "\\Dir\\again.txt"});
  EXPECT_FALSE(sim({"file", "get", "D", "\\Dir\\again.txt"}));
  EXPECT_FALSE(sim({"file", "delete", "D", "\\Dir\\again.txt"})) << "already gone";
  EXPECT_EQ(simOK({"file", "get", "D", "\\Dir\\note.txt"}), "hi");
  // The image is read by other tools from here on, so the file system has to be written out and
  // unmounted first.
  simOK({"power", "off"});

  // The start is in bytes, while the -o option of the Sleuth Kit tools counts sectors.
  std::string offset = std::to_string(diskRec(0)["partitions"][0]["start"].get<std::int64_t>() / 512);
  // An NTFS file reference has the record number in its low 48 bits and a sequence number above
  // them. icat and istat want the record number alone.
  std::string inode = std::to_string(id & 0xFFFFFFFFFFFFull);
  auto icat = runner_->RunWithOutput("icat", {"-o", offset, image(0), inode});
  ASSERT_TRUE(icat);
  EXPECT_EQ(icat.output, payload);
  auto istat = runner_->RunWithOutput("istat", {"-o", offset, image(0), inode});
  ASSERT_TRUE(istat);
  std::string first = std::to_string(ext["extents"][0]["lcn"].get<std::int64_t>());
  // The line break in front and the blank behind keep a cluster such as 812 from matching inside
  // 8120 or 5812.
  EXPECT_NE(istat.output.find("\n" + first + " "), std::string::npos) << istat.output;
}

// Volumes with the smallest and the largest cluster size, and a file
// changed in place: written into, appended to and cut, under its own ID and
// in its own clusters, with the writes reaching the volume's filters there.
TEST_F(StorageTest, ClusterSizesAndInPlaceFileChanges) {
  simOK({"disk", "add", "--size", "160M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D", "--cluster-size", "512"});
  simOK({"volume", "add", "--disk", "0", "--size", "100M", "--letter", "E", "--cluster-size", "64K"});
  // One too small, one that is not a power of two and one too large, around the valid range from
  // 512 to 64K.
  for (const char* bad : {"256", "3000", "128K"}) {
    EXPECT_FALSE(sim({"volume", "add", "--disk", "0", "--size", "8M", "--cluster-size", bad})) << bad;
  }
  simOK({"power", "on"});
  for (auto [letter, cluster] : {std::pair{"D", 512}, {"E", 65536}}) {
    simOK({"file", "put", letter, "\\probe.bin", "--data", "00ff"});
    EXPECT_EQ(json::parse(simOK({"file", "extents", letter, "\\probe.bin"}))["cluster_size"], cluster) << letter;
  }

  std::string bytes(10000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const std::string host = (dir_ / "in.bin").string();
  std::ofstream(host, std::ios::binary) << bytes;
  const std::string id = simOK({"file", "put", "D", "\\f.bin", "--from", host});
  // Kept as a whole, so the later comparison covers each extent and the sizes beside them.
  const json before = json::parse(simOK({"file", "extents", "D", "\\f.bin"}));
  // Taken after the file was put, so the search below skips the writes that created it.
  const size_t mark = recorded().size();
  // Fetches the file through the daemon each time. The string bytes is changed in step with the
  // file, so each check covers the whole contents.
  auto contents = [&] {
    const std::string back = (dir_ / "back.bin").string();
    simOK({"file", "get", "D", "\\f.bin", "--to", back});
    std::ifstream in(back, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // 7a is "z", so three bytes inside the file are replaced and its size stays 10000.
  simOK({"file", "write", "D", "\\f.bin", "5000", "--data", "7a7a7a"});
  bytes.replace(5000, 3, "zzz");
  EXPECT_EQ(contents(), bytes);
  EXPECT_EQ(json::parse(simOK({"file", "extents", "D", "\\f.bin"})), before) << "the same clusters";
  for (const auto& e : json::parse(simOK({"file", "list", "D", "\\"}))) {
    if (e["name"] == "f.bin") {
      EXPECT_EQ(e.value("file_id", uint64_t{0}), std::stoull(id)) << "the same file";
    }
  }
  // The write reached the volume in the file's own cluster of byte 5000.
  int64_t lcn = -1;
  for (const auto& e : before["extents"]) {
    const int64_t vcn = e["vcn"], n = e["clusters"];
    // Byte 5000 lies in the file's cluster 9, as 5000 / 512 is 9. The extent holding it is found
    // and the distance from its start added: a run with vcn 0 and lcn 100 would give 109.
    if (vcn <= 5000 / 512 && 5000 / 512 < vcn + n) lcn = e["lcn"].get<int64_t>() + 5000 / 512 - vcn;
  }
  ASSERT_GE(lcn, 0) << before.dump();
  bool reached = false;
  const auto writes = recorded();
  for (size_t i = mark; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.value("event", "") != "write") continue;
    const int64_t off = w["offset"], len = w["length"];
    // Recorded offsets count from the start of the volume, as lcn * 512 does. A write counts when
    // it covers the cluster's first byte, 392 bytes before the changed one.
    reached |= off <= lcn * 512 && lcn * 512 < off + len;
  }
  EXPECT_TRUE(reached);

  const std::string more(3000, 'm');
  std::ofstream(host, std::ios::binary | std::ios::trunc) << more;
  simOK({"file", "append", "D", "\\f.bin", "--from", host});
  bytes += more;
  EXPECT_EQ(contents(), bytes);
  simOK({"file", "truncate", "D", "\\f.bin", "4000"});
  EXPECT_EQ(contents(), bytes.substr(0, 4000));
  simOK({"file", "truncate", "D", "\\f.bin", "4100"});
  // The 100 bytes gained have to be zeros and not the old text that stood there before the cut.
  EXPECT_EQ(contents(), bytes.substr(0, 4000) + std::string(100, '\0'));
  // Covers bytes 4098 and 4099, the last two of the file, so it does not grow.
  simOK({"file", "write", "D", "\\f.bin", "4098", "--data", "6565"});
  EXPECT_EQ(contents(), bytes.substr(0, 4000) + std::string(98, '\0') + "ee");
  EXPECT_FALSE(sim({"file", "write", "D", "\\missing.bin", "0", "--data", "00"})) << "only existing files";
  EXPECT_FALSE(sim({"file", "append", "D", "\\missing.bin", "--data", "00"}));
  EXPECT_FALSE(sim({"file", "truncate", "D", "\\missing.bin", "0"}));
}

// The shadow-copy verbs: writers and outcomes are machine state that needs
// no running machine; copies are the kernel's, kept across a reboot, read
// through the device calls and deleted on request.
TEST_F(StorageTest, ShadowCopyVerbs) {
  // A new machine already has writers; the steps below change, remove and add to them before any
  // power-on.
  std::string defaults = simOK({"vss", "writer", "list"});
  EXPECT_NE(defaults.find("Shadow Copy Optimization Writer"), std::string::npos) << defaults;
  // Prints the new writer's instance ID, which is compared with the list further down.
  std::string instance = simOK({"vss", "writer", "add", "Kelvo Test Writer", "--state", "7", "--failure", "0x800423F2"});
  simOK({"vss", "writer", "set", "System Writer", "--state", "5"});
  simOK({"vss", "writer", "remove", "Registry Writer"});
  EXPECT_FALSE(sim({"vss", "writer", "set", "Nobody", "--state", "1"}));
  simOK({"vss", "operation", "DoSnapshotSet", "--result", "pending", "--delay-ms", "250"});
  simOK({"vss", "operation", "PrepareForBackup", "--result", "0x80042318"});
  // A result that is neither a known word nor a code is refused.
  EXPECT_FALSE(sim({"vss", "operation", "BackupComplete", "--result", "soon"}));
  json state = json::parse(simOK({"vss", "writer", "list"}));
  std::map<std::string, json> byName;
  for (const auto& w : state["writers"]) byName[w["name"]] = w;
  // One writer was added and one removed, so the count is what the machine began with.
  EXPECT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["Kelvo Test Writer"]["instance"], instance);
  EXPECT_EQ(byName["Kelvo Test Writer"]["state"], 7);
  EXPECT_EQ(byName["Kelvo Test Writer"]["failure"], "0x800423F2");
  EXPECT_EQ(byName["System Writer"]["state"], 5);
  EXPECT_EQ(state["operations"]["DoSnapshotSet"], (json{{"result", "pending"}, {"delay_ms", 250}}));
  EXPECT_EQ(state["operations"]["PrepareForBackup"]["result"], "0x80042318");
  simOK({"vss", "operation", "DoSnapshotSet", "--clear"});
  // Clearing removes the operation's entry altogether instead of resetting its members.
  EXPECT_FALSE(json::parse(simOK({"vss", "writer", "list"}))["operations"].contains("DoSnapshotSet"));

  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"});
  EXPECT_FALSE(sim({"vss", "create", "D"})) << "the machine is off";
  simOK({"power", "on"});
  simOK({"file", "put", "D", "\\a.txt", "--data", "6869"});
  json set = json::parse(simOK({"vss", "create", "D"}));
  ASSERT_EQ(set["shadows"].size(), 1u);
  // The copy's device name is used below in the place of a drive letter.
  std::string device = set["shadows"][0]["device_object"];
  // Overwrites "hi" with "later" after the copy was made, so the two reads below can tell the copy
  // from the live volume.
  simOK({"file", "put", "D", "\\a.txt", "--data", "6c61746572"});
  simOK({"power", "reboot"});
  json list = json::parse(simOK({"vss", "list"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["set"], set["set"]);
  // The copy has to keep the old contents both through the overwrite and through the reboot.
  EXPECT_EQ(simOK({"file", "get", device, "\\a.txt"}), "hi");
  EXPECT_EQ(simOK({"file", "get", "D", "\\a.txt"}), "later");
  // The verb prints how many copies it deleted; the set held one.
  EXPECT_EQ(simOK({"vss", "delete", "--set", set["set"]}), "1");
  EXPECT_EQ(json::parse(simOK({"vss", "list"})).size(), 0u);
  // With the copy gone its device name no longer opens, although the file is still on D.
  EXPECT_FALSE(sim({"file", "get", device, "\\a.txt"}));
}

}  // namespace
}  // namespace kelvo::tools::sim
