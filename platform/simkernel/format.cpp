#include "platform/simkernel/format.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/simkernel/image_file.h"

extern char** environ;

namespace kelvo::platform::simkernel {

namespace {

// The formatters live in the system directories, which an ordinary user's
// PATH often lacks: PATH first, then those.
std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Runs a program found on PATH or in the system directories with its
// output in outPath; the exit code.
errs::Result<int> run(const std::vector<std::string>& argv, const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const std::string program = findProgram(argv[0]);
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(errs::Errno(rc, "start " + argv[0]));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errs::Errno(errno, "wait " + argv[0]));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void putLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Sets the serial's low half in a boot sector (the copy at the volume's
// last sector too) of the formatted file.
errs::Status setSerial(int fd, std::int64_t length, std::uint32_t sectorSize, std::uint32_t serial) {
  for (std::int64_t at : {std::int64_t{0}, length - sectorSize}) {
    char b[512];
    if (::pread(fd, b, sizeof b, at) != static_cast<ssize_t>(sizeof b)) return std::unexpected(errs::Errno(errno, "read boot sector"));
    if (std::string_view(b + 3, 8) != "NTFS    ") continue;
    putLE32(b + 0x48, serial);
    if (::pwrite(fd, b, sizeof b, at) != static_cast<ssize_t>(sizeof b)) return std::unexpected(errs::Errno(errno, "write boot sector"));
  }
  return {};
}

}  // namespace

errs::Status FormatVolume(const VolumeRec& v, std::uint32_t sectorSize, const std::vector<std::string>& images,
                          const std::string& scratch, std::uint32_t clusterSize) {
  bool ntfs = v.fileSystem == "NTFS";
  if (!ntfs && v.fileSystem != "FAT32" && v.fileSystem != "FAT") return {};
  if (v.extents.empty()) return {};
  if (clusterSize != 0 && (!std::has_single_bit(clusterSize) || clusterSize < sectorSize || clusterSize > 65536)) {
    return std::unexpected(errs::Plain(
        fmt::format("cluster size {}: want a power of two from the sector size ({}) to 64K", clusterSize, sectorSize)));
  }
  std::string path = scratch + "/.format-" + v.guid + ".img";
  std::string log = path + ".log";
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{path, log};
  std::int64_t length = v.Length();
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "create " + path));
    int rc = ::ftruncate(fd, length);
    int e = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errs::Errno(e, "size " + path));
  }
  std::int64_t hidden = v.extents.front().offset / sectorSize;
  std::vector<std::string> argv;
  if (ntfs) {
    argv = {"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sectorSize), "-p", std::to_string(hidden),
            "-H", "255", "-S", "63"};
    if (clusterSize) argv.insert(argv.end(), {"-c", std::to_string(clusterSize)});
    if (!v.label.empty()) argv.insert(argv.end(), {"-L", v.label});
  } else {
    // FAT32 as asked; "FAT" lets mkfs.fat pick FAT12 or FAT16 by size. The
    // volume ID is the table's serial.
    argv = {"mkfs.fat", "-S", std::to_string(sectorSize), "-h", std::to_string(hidden),
            "-i", fmt::format("{:08X}", v.serial)};
    if (v.fileSystem == "FAT32") argv.insert(argv.end(), {"-F", "32"});
    if (clusterSize) argv.insert(argv.end(), {"-s", std::to_string(clusterSize / sectorSize)});
    if (!v.label.empty()) argv.insert(argv.end(), {"-n", v.label});
  }
  argv.push_back(path);
  auto rc = run(argv, log);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return std::unexpected(errs::Plain(fmt::format("{} failed ({}): {}", argv[0], *rc, out)));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } closer{fd};
  if (ntfs) {
    if (auto s = setSerial(fd, length, sectorSize, v.serial); !s) return s;
  }
  // Only the regions the formatter wrote are copied: the rest of the image
  // stays sparse.
  std::vector<char> buf(1 << 20);
  std::int64_t base = 0;
  for (size_t i = 0; i < v.extents.size(); ++i) {
    const Extent& e = v.extents[i];
    auto img = ImageFile::Open(images.at(i));
    if (!img) return std::unexpected(img.error());
    std::int64_t pos = base, end = base + e.length;
    while (pos < end) {
      off_t data = ::lseek(fd, pos, SEEK_DATA);
      if (data < 0 || data >= end) break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      std::int64_t stop = std::min<std::int64_t>(hole < 0 ? end : hole, end);
      for (std::int64_t at = data; at < stop;) {
        size_t n = static_cast<size_t>(std::min<std::int64_t>(stop - at, static_cast<std::int64_t>(buf.size())));
        if (::pread(fd, buf.data(), n, at) != static_cast<ssize_t>(n)) return std::unexpected(errs::Errno(errno, "read " + path));
        std::int64_t to = e.offset + (at - base);
        // Zeros the formatter wrote (mkfs.fat writes whole, mostly empty
        // tables) become a hole: it reads the same and keeps the image
        // sparse.
        bool zeros =
            std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c == 0; });
        if (!zeros || ::fallocate((*img)->Fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, to,
                                  static_cast<off_t>(n)) != 0) {
          auto w = (*img)->WriteAt(std::span<const char>(buf.data(), n), to);
          if (!w) return std::unexpected(w.error());
        }
        at += static_cast<std::int64_t>(n);
      }
      pos = stop;
    }
    base = end;
  }
  return {};
}

}  // namespace kelvo::platform::simkernel
