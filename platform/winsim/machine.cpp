/*
 * Translates between Windows path texts and host files under one root directory, and finds that
 * root for the running process. MapPath strips a device prefix, resolves dots, then picks a
 * top-level system folder or a per-drive folder; WindowsPath undoes that choice. Both work on text
 * alone, so a path maps whether or not its file exists. Default builds one Machine per process,
 * with the root from the conf file beside the executable or else the compiled-in path.
 */
#include "platform/winsim/machine.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "common/errs/stack.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

#ifndef KELVO_MACHINE_ROOT
#define KELVO_MACHINE_ROOT "/var/lib/kelvo/machine"
#endif

namespace kelvo::platform::winsim {

namespace {

constexpr std::string_view kConfName = "kelvo-machine.conf";

// Folders of the system drive that live at the top of the root, as the
// layout puts the known folders there.
constexpr std::string_view kSystemFolders[] = {"ProgramData", "Program Files", "Windows"};


bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Looks at two characters only, so "C:relative" passes here and MapPath has to refuse it later.
bool isDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits a rooted path's rest into its components with "." and ".." resolved.
std::vector<std::string_view> components(std::string_view rest) {
  // The views point into rest, so the caller's text must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view c = rest.substr(i, j - i);
    if (c == "..") {
      // With nothing left to pop, ".." is dropped: "\..\..\etc\passwd" yields etc and passwd,
      // still below the drive's folder.
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(c);
    }
    i = j;
  }
  return out;
}

// 64-bit FNV-1a. The value ends up in file names, so separate processes must compute the same one,
// which std::hash does not promise.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Makes the root absolute and cuts trailing slashes, so "/r/" and "/r" become one spelling.
// WindowsPath compares prefixes as text and relies on that. Symbolic links are not resolved.
std::string normalizeRoot(const std::string& root) {
  std::filesystem::path p = std::filesystem::path(root).lexically_normal();
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::absolute(p, ec).lexically_normal();
  }
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool IsWindowsPath(std::string_view text) { return isDrive(text) || text.starts_with("\\\\"); }

std::optional<std::string> RootFromConf(const std::string& dir) {
  std::ifstream in(dir + "/" + std::string(kConfName));
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() != '/') line = dir + "/" + line;
    return line;
  }
  return std::nullopt;
}

// root_ is declared before faults_ in the class, so it is already normalised when the fault
// table's path is built from it. Swapping the two members would break this.
Machine::Machine(std::string root) : root_(normalizeRoot(root)), faults_(root_ + "/faults.json") {}

std::shared_ptr<const Machine> Machine::Default() {
  static const std::shared_ptr<const Machine> machine = [] {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::optional<std::string> root;
    if (n > 0) {
      std::string exe(buf, static_cast<size_t>(n));
      root = RootFromConf(exe.substr(0, exe.rfind('/')));
    }
    auto m = std::make_shared<const Machine>(root.value_or(KELVO_MACHINE_ROOT));
    // The process's stacks are named on the machine's terms too: the namer
    // asks the fault table before each stack (operation "NameStack"), so
    // that a test can hold naming (a delay on the machine's clock) as a
    // busy machine can.
    common::errs::stack::SetBeforeNaming([m] { m->Faults().Check("NameStack", "*"); });
    return m;
  }();
  return machine;
}

std::string Machine::File(std::string_view rel) const { return root_ + "/" + std::string(rel); }

errs::Result<std::string> Machine::MapPath(std::string_view path) const {
  auto unsupported = [&] { return std::unexpected(Win32Error(kErrorPathNotFound, "map " + std::string(path))); };
  std::string_view p = path;
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) {
    std::string_view rest = p.substr(4);
    // The third character tells "\\.\" from "\\?\". Only the dot form reaches pipes; "\\?\pipe\x"
    // falls through to the drive test and is refused.
    if (p[2] == '.' && istarts(rest, "pipe\\")) {
      std::string name = lower(rest.substr(5));
      std::string enc;
      for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
          enc += static_cast<char>(c);
        } else {
          // Encoding the separators keeps the name a single file: "a\b" becomes "a%5Cb". The
          // percent sign is encoded as well, so two different lower-cased names cannot share an
          // encoding.
          enc += fmt::format("%{:02X}", c);
        }
      }
      std::string out = File("pipes/" + enc);
      if (out.size() > kMaxSocketPath || enc.size() > 255) {
        // Long names are hashed so that the socket path fits sockaddr_un.
        out = File(fmt::format("pipes/~{:016x}", fnv1a(name)));
      }
      // The hashed form adds 24 characters to the root, so with a root longer than 83 a long pipe
      // name cannot be mapped.
      if (out.size() > kMaxSocketPath) return unsupported();
      return out;
    }
    if (!isDrive(rest)) return unsupported();  // volume GUIDs, physical drives: not yet
    p = rest;
  } else if (p.starts_with("\\\\")) {
    return unsupported();  // UNC shares
  }
  if (!isDrive(p)) return std::string(path);

  char letter = static_cast<char>(p[0] >= 'a' ? p[0] - 'a' + 'A' : p[0]);
  std::string_view rest = p.substr(2);
  if (!rest.empty() && !isSep(rest.front())) return unsupported();  // drive-relative "C:x"
  auto parts = components(rest);
  std::string out;
  size_t first = 0;
  // Only drive C has the top-level folders; "D:\ProgramData" goes to drives/D/ProgramData. The
  // table's spelling replaces the caller's, as the host may tell case apart.
  if (letter == 'C' && !parts.empty()) {
    for (std::string_view f : kSystemFolders) {
      if (EqualFold(parts[0], f)) {
        out = File(f);
        first = 1;
        break;
      }
    }
  }
  if (out.empty()) out = File(std::string("drives/") + letter);
  // Later components keep the caller's case, so a case-sensitive host sees Temp and temp as two
  // files.
  for (size_t i = first; i < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> Machine::WindowsPath(std::string_view hostPath) const {
  std::string prefix = root_ + "/";
  if (!hostPath.starts_with(prefix)) return std::nullopt;
  auto parts = components(hostPath.substr(prefix.size()));
  if (parts.empty()) return std::nullopt;
  std::string out;
  size_t next = 1;
  if (parts[0] == "drives" && parts.size() >= 2 && parts[1].size() == 1) {
    out = std::string(parts[1]) + ":";
    next = 2;
  } else {
    for (std::string_view f : kSystemFolders) {
      // An exact comparison is enough because MapPath writes these folders in the table's
      // spelling.
      if (parts[0] == f) out = "C:\\" + std::string(f);
    }
    if (out.empty()) return std::nullopt;
  }
  for (size_t i = next; i < parts.size(); ++i) {
    out += '\\';
    out += parts[i];
  }
  if (out.size() == 2) out += '\\';  // the drive's root is "C:\"
  return out;
}

}  // namespace kelvo::platform::winsim
