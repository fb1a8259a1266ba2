// Disks, volumes and the machine's power states.
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/disk/device/device_posix.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

namespace sk = platform::simkernel;
namespace device = common::disk::device;

// The daemon is installed beside kelvo-sim.
std::string daemonPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "kelvo-simd").string();
}

errs::Result<std::int64_t> size(const std::string& what, const std::string& text) {
  auto v = sk::ParseSize(text);
  if (!v) return std::unexpected(errs::Plain(fmt::format("{}: bad size {:?}", what, text)));
  return *v;
}

// A volume as the command line names it: a drive letter ("D" or "D:"), a
// volume GUID, or a device name as it is.
std::string volumeDevice(const std::string& v) {
  if (v.starts_with("\\")) return v;
  if (v.size() == 1 || (v.size() == 2 && v[1] == ':')) return fmt::format("\\\\.\\{}:", v[0]);
  std::string g = v;
  if (g.starts_with("{")) g = g.substr(1, g.size() - 2);
  return "\\\\?\\Volume{" + g + "}";
}

errs::Status administer(Env& env, const nlohmann::json& req, const char* printKey) {
  auto a = sk::Administer(env.machine(), req);
  if (!a) return std::unexpected(a.error());
  if (printKey && a->contains(printKey)) {
    const auto& v = (*a)[printKey];
    Print(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return errs::Ok();
}

}  // namespace

void AddStorageVerbs(VerbTable& t) {
  t.push_back({{"power", "on"}, "start the machine's kernel: filters attach and get their boot-time start",
               [](CLI::App&) {
                 return [](Env& env) -> errs::Status { return sk::PowerOn(*env.machine(), daemonPath()); };
               }});
  t.push_back({{"power", "off"}, "orderly shutdown: each filter's shutdown notification, then the kernel stops",
               [](CLI::App&) { return [](Env& env) -> errs::Status { return sk::PowerOff(*env.machine()); }; }});
  t.push_back({{"power", "reboot"}, "power off, then on", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto m = env.machine();
                   if (auto s = sk::PowerOff(*m); !s) return s;
                   return sk::PowerOn(*m, daemonPath());
                 };
               }});
  t.push_back({{"power", "crash"}, "kill the kernel without any shutdown handling", [](CLI::App&) {
                 return [](Env& env) -> errs::Status { return sk::Crash(*env.machine()); };
               }});

  t.push_back({{"disk", "add"}, "add a disk (a sparse image with an empty table); prints its number",
               [](CLI::App& app) {
                 struct Opts {
                   std::string size, style = "gpt", model = "Kelvo Virtual Disk", serial, bus = "sata";
                   std::uint32_t sector = 512;
                   bool removable = false;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("--size", o->size, "64M, 2G, ...")->required();
                 app.add_option("--style", o->style)->check(CLI::IsMember({"mbr", "gpt", "raw"}));
                 app.add_option("--sector-size", o->sector)->check(CLI::IsMember({512, 4096}));
                 app.add_option("--model", o->model);
                 app.add_option("--serial", o->serial);
                 app.add_option("--bus", o->bus)->check(CLI::IsMember({"sata", "scsi", "sas", "nvme", "ata", "usb"}));
                 app.add_flag("--removable", o->removable);
                 return [o](Env& env) -> errs::Status {
                   auto n = size("size", o->size);
                   if (!n) return std::unexpected(n.error());
                   sk::DiskParams s{*n, o->style, o->sector, o->model, o->serial, o->bus, o->removable};
                   return administer(env, sk::DiskParamsToJSON(s), "number");
                 };
               }});
  t.push_back({{"disk", "remove"}, "remove a disk with its volumes: NUMBER", [](CLI::App& app) {
                 auto n = std::make_shared<std::uint32_t>();
                 app.add_option("number", *n)->required();
                 return [n](Env& env) -> errs::Status {
                   return administer(env, {{"op", "disk_remove"}, {"number", *n}}, nullptr);
                 };
               }});
  t.push_back({{"disk", "punch"}, "deallocate a byte range of a disk (a hole in its image): NUMBER OFFSET LENGTH",
               [](CLI::App& app) {
                 auto n = std::make_shared<std::uint32_t>();
                 auto off = std::make_shared<std::string>(), len = std::make_shared<std::string>();
                 app.add_option("number", *n)->required();
                 app.add_option("offset", *off)->required();
                 app.add_option("length", *len)->required();
                 return [=](Env& env) -> errs::Status {
                   auto o = size("offset", *off);
                   if (!o) return std::unexpected(o.error());
                   auto l = size("length", *len);
                   if (!l) return std::unexpected(l.error());
                   return administer(env, {{"op", "punch"}, {"disk", *n}, {"offset", *o}, {"length", *l}}, nullptr);
                 };
               }});
  t.push_back({{"disk", "list"}, "print the disk and volume tables as JSON", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto tables = sk::Storage(env.machine()).Load();
                   if (!tables) return std::unexpected(tables.error());
                   Print(sk::TablesToJSON(*tables).dump(2));
                   return errs::Ok();
                 };
               }});

  t.push_back({{"volume", "add"},
               "add a volume (its partition entries go into the disks' tables); prints its GUID",
               [](CLI::App& app) {
                 struct Opts {
                   std::optional<std::uint32_t> disk;
                   std::string size = "0", kind = "basic", letter, label, fs = "NTFS";
                   std::vector<std::string> span, mounts;
                   bool readOnly = false, notReady = false, locked = false, csv = false;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("--disk", o->disk, "the disk (none: a drive without media, with --not-ready)");
                 app.add_option("--size", o->size);
                 app.add_option("--kind", o->kind, "basic, efi (GPT EFI system partition), logical (MBR extended chain)")
                     ->check(CLI::IsMember({"basic", "efi", "logical"}));
                 app.add_option("--span", o->span, "a further extent of a spanned volume: DISK:SIZE");
                 app.add_option("--letter", o->letter);
                 app.add_option("--mount", o->mounts, "a folder mount point, such as C:\\mnt\\data\\");
                 app.add_option("--label", o->label);
                 app.add_option("--fs", o->fs, "NTFS, FAT32, ... or none (unrecognised)");
                 app.add_flag("--read-only", o->readOnly);
                 app.add_flag("--not-ready", o->notReady);
                 app.add_flag("--bitlocker-locked", o->locked);
                 app.add_flag("--cluster-shared", o->csv);
                 return [o](Env& env) -> errs::Status {
                   sk::VolumeParams s;
                   s.disk = o->disk;
                   auto n = size("size", o->size);
                   if (!n) return std::unexpected(n.error());
                   s.size = *n;
                   s.kind = o->kind;
                   for (const auto& e : o->span) {
                     auto colon = e.find(':');
                     std::uint32_t d = 0;
                     auto [p, ec] = std::from_chars(e.data(), e.data() + (colon == std::string::npos ? 0 : colon), d);
                     auto z = colon == std::string::npos ? std::nullopt : sk::ParseSize(e.substr(colon + 1));
                     if (ec != std::errc() || !z) return std::unexpected(errs::Plain("span: expected DISK:SIZE, got " + e));
                     s.span.emplace_back(d, *z);
                   }
                   s.letter = o->letter;
                   s.mountPoints = o->mounts;
                   s.label = o->label;
                   s.fileSystem = o->fs == "none" ? "" : o->fs;
                   s.readOnly = o->readOnly;
                   s.notReady = o->notReady;
                   s.bitlockerLocked = o->locked;
                   s.clusterShared = o->csv;
                   return administer(env, sk::VolumeParamsToJSON(s), "guid");
                 };
               }});
  t.push_back({{"volume", "write"},
               "write bytes to a volume through its filter stack (the machine must be on): VOLUME OFFSET HEXDATA",
               [](CLI::App& app) {
                 auto vol = std::make_shared<std::string>(), off = std::make_shared<std::string>(),
                      hex = std::make_shared<std::string>();
                 app.add_option("volume", *vol, "drive letter, volume GUID or device name")->required();
                 app.add_option("offset", *off)->required();
                 app.add_option("data", *hex)->required();
                 return [=](Env& env) -> errs::Status {
                   auto o = size("offset", *off);
                   if (!o) return std::unexpected(o.error());
                   auto bytes = HexBytes(*hex);
                   if (!bytes) return std::unexpected(bytes.error());
                   auto dev = device::NewOnMachine(env.machine());
                   auto h = dev->CreateFileW(volumeDevice(*vol), device::GenericRead | device::GenericWrite,
                                             device::FileShareReadWrite, device::OpenExisting, 0);
                   if (!h) return std::unexpected(h.error());
                   auto w = dev->WriteFile(*h, *bytes, *o);
                   auto c = dev->CloseHandle(*h);
                   if (!w) return std::unexpected(w.error());
                   return c;
                 };
               }});
  t.push_back({{"volume", "read"}, "print bytes of a volume in hexadecimal: VOLUME OFFSET LENGTH",
               [](CLI::App& app) {
                 auto vol = std::make_shared<std::string>(), off = std::make_shared<std::string>(),
                      len = std::make_shared<std::string>();
                 app.add_option("volume", *vol, "drive letter, volume GUID or device name")->required();
                 app.add_option("offset", *off)->required();
                 app.add_option("length", *len)->required();
                 return [=](Env& env) -> errs::Status {
                   auto o = size("offset", *off);
                   if (!o) return std::unexpected(o.error());
                   auto l = size("length", *len);
                   if (!l) return std::unexpected(l.error());
                   auto dev = device::NewOnMachine(env.machine());
                   auto h = dev->CreateFileW(volumeDevice(*vol), device::GenericRead, device::FileShareReadWrite,
                                             device::OpenExisting, 0);
                   if (!h) return std::unexpected(h.error());
                   // Device reads take whole sectors: read the 4 KiB blocks
                   // (a multiple of every sector size) around the range.
                   const std::int64_t first = *o / 4096 * 4096;
                   const std::int64_t last = (*o + *l + 4095) / 4096 * 4096;
                   std::vector<std::uint8_t> buf(static_cast<size_t>(last - first));
                   auto r = dev->ReadFile(*h, buf, first);
                   auto c = dev->CloseHandle(*h);
                   if (!r) return std::unexpected(r.error());
                   std::string hex;
                   const auto skip = static_cast<size_t>(*o - first);
                   for (size_t i = skip; i < *r && i < skip + static_cast<size_t>(*l); ++i) {
                     hex += fmt::format("{:02x}", buf[i]);
                   }
                   Print(hex);
                   return c;
                 };
               }});

  // Files on a volume of the running machine, through its kernel's file
  // system: tests make the files a backup must find (or skip) and read what
  // a restore left.
  struct FileOpts {
    std::string volume, path, from, data, to;
  };
  auto fileArgs = [](CLI::App& app, FileOpts& o) {
    app.add_option("volume", o.volume, "drive letter, volume GUID or device name")->required();
    app.add_option("path", o.path, "the file's path inside the volume, such as \\dir\\file");
  };
  t.push_back({{"file", "put"}, "write a file on a volume (made with its folders when missing, else replaced)",
               [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--from", o->from, "a host file with the contents");
                 app.add_option("--data", o->data, "the contents as hexadecimal digits");
                 return [o](Env& env) -> errs::Status {
                   std::string hex = o->data;
                   if (!o->from.empty()) {
                     std::ifstream in(o->from, std::ios::binary);
                     if (!in) return std::unexpected(errs::Plain("cannot read " + o->from));
                     std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                     hex.clear();
                     for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
                   } else if (auto b = HexBytes(hex); !b) {
                     return std::unexpected(b.error());
                   }
                   nlohmann::json req = {{"op", "file_put"}, {"volume", volumeDevice(o->volume)}, {"path", o->path},
                                         {"data", hex}};
                   return administer(env, req, "file_id");
                 };
               }});
  t.push_back({{"file", "get"}, "read a file of a volume (to standard output or --to)", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--to", o->to, "a host file to write");
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "file_get"}, {"volume", volumeDevice(o->volume)}, {"path", o->path}};
                   auto a = sk::Administer(env.machine(), req);
                   if (!a) return std::unexpected(a.error());
                   auto b = HexBytes(a->value("data", ""));
                   if (!b) return std::unexpected(b.error());
                   std::ofstream out;
                   if (!o->to.empty()) {
                     out.open(o->to, std::ios::binary | std::ios::trunc);
                     if (!out) return std::unexpected(errs::Plain("cannot write " + o->to));
                   }
                   std::ostream& w = o->to.empty() ? std::cout : out;
                   w.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
                   w.flush();
                   if (!w) return std::unexpected(errs::Plain("write failed"));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"file", "link"}, "give a file of a volume a second name (a hard link)", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--link", o->to, "the new name, a path inside the volume")->required();
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "file_link"}, {"volume", volumeDevice(o->volume)}, {"path", o->path},
                                         {"link", o->to}};
                   return administer(env, req, "links");
                 };
               }});
  t.push_back({{"file", "list"}, "list a folder of a volume as JSON, sorted by name", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "file_list"}, {"volume", volumeDevice(o->volume)}, {"path", o->path}};
                   auto a = sk::Administer(env.machine(), req);
                   if (!a) return std::unexpected(a.error());
                   Print((*a)["entries"].dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"file", "extents"},
               "print where a file's clusters lie on its volume as JSON (cluster size, size, runs of vcn, lcn, clusters)",
               [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "file_extents"}, {"volume", volumeDevice(o->volume)}, {"path", o->path}};
                   auto a = sk::Administer(env.machine(), req);
                   if (!a) return std::unexpected(a.error());
                   Print(a->dump(2));
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
