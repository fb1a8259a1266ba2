// The `hyperv` commands: Hyper-V driven by hand on a Hyper-V host, in the
// command's own process. Each command that needs the Hyper-V service builds
// one for itself and closes it on every way out; none of them talks to the
// running agent service.
#include <openssl/evp.h>

#include <chrono>

#include <fmt/format.h>

#include "agent/blk/range.h"
#include "agent/blk/sources.h"
#include "agent/cmd/cmd.h"
#include "agent/platform/windows/hyperv/image.h"
#include "agent/platform/windows/hyperv/inventory.h"
#include "agent/platform/windows/hyperv/snapshot.h"
#include "agent/util/hypervisor/hypervisor.h"
#include "common/agentless/agentless.h"
#include "common/cli/scaffold.h"
#include "common/disk/device/device.h"
#include "common/slog/slog.h"

namespace kelvo::agent::cmd {

namespace hyperv = platform::windows::hyperv;
namespace hypervisor = agent::util::hypervisor;
namespace device = common::disk::device;
using common::agentless::Quoted;
using common::sync::Context;

namespace {

// %v of a list of texts: "[a b]".
std::string hypervList(const std::vector<std::string>& items) {
  std::string out = "[";
  // The space goes before each item but the first, so no separator is left at the end; an empty
  // list gives "[]". Items are not quoted, so one that holds a space reads like two.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::string hypervBool(bool b) { return b ? "true" : "false"; }

// UTC, "2006-01-02T15:04:05Z".
std::string hypervTime(errs::TimePoint t) {
  // Floors instead of truncating, so times before 1970 come out right too: one second before the
  // epoch floors to day -1, leaving a time of day of 23:59:59, which prints as
  // 1969-12-31T23:59:59Z. Truncating toward zero would give day 0 and a negative time of day.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

void hypervPrint(cli::Command& cmd, const std::string& text) { cmd.OutOrStdout() << text; }

// Builds the Hyper-V service for one command and closes it on every way out.
errs::Status withHyperV(const std::function<errs::Status(hyperv::Service&, const Context&)>& fn) {
  // If the service can't be built, fn is not run and there is nothing to close. Otherwise fn's
  // status is held while the service is closed and then returned, so a failing close doesn't
  // replace the command's own result. The background context handed to fn carries no deadline.
  auto svc = hyperv::NewService(common::slog::Default());
  if (!svc) return std::unexpected(svc.error());
  auto st = fn(**svc, Context::Background());
  (void)(*svc)->Close();
  return st;
}

// Passes op to the service's submit and hands back its result. T has to be spelled out at each
// call, because it can't be deduced from a lambda that is still to be converted to std::function.
// The callers here capture IDs and levels by value, so op doesn't depend on their locals.
template <typename T>
errs::Result<T> hypervOnWorker(hyperv::Service& svc, const Context& ctx, std::function<errs::Result<T>(hyperv::services&)> op) {
  return svc.submit<T>(ctx, std::move(op));
}

// Wraps the textual ID in a Snapshot whose other fields keep their defaults, for commands that
// know nothing but the ID. The lambda captures the Snapshot by value and so owns what it passes
// on.
errs::Status destroySnapshotByID(hyperv::Service& svc, const Context& ctx, const std::string& id) {
  hyperv::Snapshot s;
  s.ID = hyperv::VMSnapshotID(id);
  return svc.submitVoid(ctx, [s](hyperv::services& w) { return hyperv::destroySnapshot(w, s); });
}

// Disks and change-tracking IDs are parallel lists matched by index. The ID list may be the
// shorter one: with two disks and one ID, the second disk prints with an empty RCT instead of
// reading past the end.
std::string refPointText(const hyperv::ReferencePoint& rp) {
  std::string out = fmt::format("ReferencePoint: {}\n", rp.ID);
  out += fmt::format("  VirtualSystemIdentifier: {}\n", rp.VirtualSystemIdentifier.Str());
  out += fmt::format("  ReferencePointType:      {}\n", rp.ReferencePointType);
  out += fmt::format("  ConsistencyLevel:        {}\n", rp.ConsistencyLevel);
  out += fmt::format("  HasAssociatedData:       {}\n", hypervBool(rp.HasAssociatedData));
  for (size_t i = 0; i < rp.VirtualDiskIdentifiers.size(); ++i) {
    std::string rct = i < rp.ResilientChangeTrackingIdentifiers.size() ? rp.ResilientChangeTrackingIdentifiers[i].Str()
                                                                       : "";
    out += fmt::format("  Disk: {}  RCT: {}\n", rp.VirtualDiskIdentifiers[i], rct);
  }
  return out;
}

// The text after the first backslash of a disk instance ID; none without one.
std::optional<std::string> hypervDiskSlot(std::string_view instanceID) {
  // Cuts at the first backslash and keeps later ones: "a\0\1" gives "0\1". A text that ends in its
  // sole backslash gives an empty slot, which still counts as a value, unlike text without a
  // backslash.
  auto pos = instanceID.find('\\');
  if (pos == std::string_view::npos) return std::nullopt;
  return std::string(instanceID.substr(pos + 1));
}

// Prints one line per range in the order given, then the count and the sum of the lengths. An
// empty list still gets its closing line, "0 ranges, 0 bytes total", so no changes can be told
// from a query that failed.
std::string rangeListText(const std::vector<hyperv::ChangedRange>& ranges) {
  std::string out;
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    out += fmt::format("    offset={:<14}  length={}\n", r.Offset, r.Length);
    total += r.Length;
  }
  out += fmt::format("  {} ranges, {} bytes total\n", ranges.size(), total);
  return out;
}

// Reads the sample of the first changed range from the device.
errs::Result<std::string> hypervSampleRead(const std::string& devicePath, const std::vector<hyperv::ChangedRange>& ranges) {
  // Has to come before the call to front(), which is undefined on an empty vector. No changed
  // ranges is a normal outcome, so it yields text and not an error.
  if (ranges.empty()) return std::string("  sample read: no ranges to read\n");
  // The range is widened or trimmed to whole 4096-byte blocks first, so the offset and size of the
  // read are both block aligned. The read is also capped, which bounds the buffer below.
  auto [start, length] = SampleReadGeometry(ranges.front().Offset, ranges.front().Length);
  auto devices = device::Default();
  auto h = devices->CreateFileW(devicePath, device::GenericRead, device::FileShareReadWrite, device::OpenExisting, 0);
  if (!h) return std::unexpected(h.error());
  std::vector<std::uint8_t> buf(length);
  // The outcome is kept and looked at after the handle is closed, so a failed read doesn't leak
  // the handle.
  auto n = devices->ReadFile(*h, buf, static_cast<std::int64_t>(start));
  (void)devices->CloseHandle(*h);
  if (!n) return std::unexpected(n.error());
  // A read may return fewer bytes than asked for. Shrinking the buffer keeps its unread zero bytes
  // out of the digest and makes the printed size the number of bytes really read.
  buf.resize(*n);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  // EVP_Digest does the whole hash in one call and returns 1 on success. It sets digestLen to 32
  // for SHA-256, so the loop below writes 64 hex digits.
  if (EVP_Digest(buf.data(), buf.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(errs::New("sha256 failed"));
  }
  std::string hex;
  for (unsigned int i = 0; i < digestLen; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("  sample read: {} bytes @ offset {}, sha256={}\n", buf.size(), start, hex);
}

// The allocation summary of a device by its logical-block status.
errs::Result<std::string> allocationSummaryOfDevice(const std::string& devicePath) {
  auto provider = blk::NewLBABitmapProvider(devicePath);
  if (!provider) return std::unexpected(provider.error());
  // The provider is passed as a copy of the shared pointer, so this function still holds it for
  // the close that follows. An error from the summary is kept in text and returned after that
  // close, just like a good result.
  auto text = AllocationSummary(*provider, (*provider)->BlockSize(), (*provider)->TotalBlocks());
  (void)(*provider)->Close();
  return text;
}


// Builds a command without subcommands. The args count sets the argument check, which is what lets
// the actions index args without testing its size. The use text is appended to the name, so
// "convert" with "<vm-guid> <snapshot-id>" becomes one usage line; when it is empty, SetUse is not
// called.
std::unique_ptr<cli::Command> hypervLeaf(const std::string& name, const std::string& shortHelp, int args,
                                      const std::string& use, cli::Action action) {
  auto c = std::make_unique<cli::Command>(name, shortHelp);
  c->SetArgs(args == 0 ? cli::NoArgs() : cli::ExactArgs(args));
  if (!use.empty()) c->SetUse(name + " " + use);
  c->SetAction(std::move(action));
  return c;
}

// Makes the snapshot and leaves it in place: the printed ID is what the user passes to the convert
// or destroy command later. The calling command must have registered the "crash" flag, as it is
// read here by name; without it set, the level is application-consistent.
errs::Status createAndPrint(cli::Command& cmd, const std::string& vm) {
  const hyperv::ConsistencyLevel level =
      cli::Bool(cmd, "crash") ? hyperv::ConsistencyCrash : hyperv::ConsistencyApplication;
  // The outer lambda can capture by reference because withHyperV runs it before returning.
  return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
    auto snap = hypervOnWorker<hyperv::Snapshot>(svc, ctx, [vm, level](hyperv::services& w) {
      return hyperv::createRecoverySnapshot(w, hyperv::VMID(vm), level);
    });
    if (!snap) return std::unexpected(snap.error());
    hypervPrint(cmd, fmt::format("Snapshot: {}\n", snap->ID.Str()));
    return {};
  });
}

// Fetches the VM list once, then queries reference points VM by VM. Each VM's text is gathered in
// one string and printed when complete, so output for the earlier VMs is already out while a later
// one is being queried.
errs::Status hypervVMsList(cli::Command& cmd) {
  return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
    auto vms = hypervOnWorker<std::vector<hyperv::VM>>(svc, ctx, [](hyperv::services& w) { return hyperv::listVMs(w); });
    if (!vms) return std::unexpected(vms.error());
    for (const auto& vm : *vms) {
      std::string out = fmt::format("{}  {:<30}  state={} ({})  pid={}\n", vm.ID.Str(), vm.Name, vm.State,
                                    hyperv::VMStateString(vm.State), vm.ProcessID);
      out += fmt::format("    installed={}  lastStateChange={}\n", hypervTime(vm.InstallDate),
                         hypervTime(vm.TimeOfLastStateChange));
      // Memory is divided as an integer, so a part of a MiB is dropped: 4294967296 bytes print as
      // 4096MiB.
      out += fmt::format("    firmware={}  secureBoot={}  tpm={}  cpu={}  mem={}MiB  configVer={}  tools={}\n",
                         vm.FirmwareType, hypervBool(vm.SecureBoot), hypervBool(vm.TPMPresent), vm.CPUCount,
                         vm.MemoryBytes / 1048576, vm.ConfigVersion, hypervBool(vm.GuestToolsPresent));
      const auto& g = vm.GuestOS;
      // An empty OS name stands for guest details that aren't known, and the whole line is left
      // out instead of being printed with blank fields.
      if (!g.OSName.empty()) {
        std::string wintype = g.ProductType;
        // The raw product type is always shown; the readable name is added in parentheses just for
        // these three values. Anything else, an empty text included, is printed as it came.
        if (g.ProductType == "1" || g.ProductType == "2" || g.ProductType == "3") {
          wintype += " (" + hyperv::GuestProductTypeName(g) + ")";
        }
        out += fmt::format("    os={}  ver={}  build={}  arch={}  wintype={}  platformId={}  fqdn={}  is={}\n",
                           Quoted(g.OSName), g.OSVersion, g.BuildNumber, g.ProcessorArchitecture, wintype,
                           g.OSPlatformID, g.FullyQualifiedDomainName, g.IntegrationServicesVersion);
      }
      if (!g.IPAddresses.empty()) out += fmt::format("    ips={}\n", hypervList(g.IPAddresses));
      for (const auto& d : vm.Disks) {
        out += fmt::format("    disk: {}  {}  access={}  diskID={}  size={}  cbt={}  sectors={}/{}\n", d.InstanceID,
                           d.Path, d.Access, d.DiskID.Str(), d.SizeBytes, hypervBool(d.CBTAvailable),
                           d.LogicalSectorSize, d.PhysicalSectorSize);
      }
      // A failure here belongs to one VM: its error text takes the place of the reference points
      // and the listing goes on, whereas a failure to list the VMs ends the command.
      auto rps = hypervOnWorker<std::vector<hyperv::ReferencePoint>>(
          svc, ctx, [id = vm.ID](hyperv::services& w) { return hyperv::listReferencePoints(w, id); });
      if (!rps) {
        out += fmt::format("    refpoints: {}\n", rps.error()->Text());
      } else {
        for (const auto& rp : *rps) {
          out += fmt::format("    refpoint: {}  type={}  consistency={}  associated={}\n", rp.ID,
                             rp.ReferencePointType, rp.ConsistencyLevel, hypervBool(rp.HasAssociatedData));
          for (size_t i = 0; i < rp.VirtualDiskIdentifiers.size(); ++i) {
            // Same index pairing as in refPointText, with an empty rct where the ID list is
            // shorter.
            std::string rct = i < rp.ResilientChangeTrackingIdentifiers.size()
                                  ? rp.ResilientChangeTrackingIdentifiers[i].Str()
                                  : "";
            out += fmt::format("      disk: {}  rct: {}\n", rp.VirtualDiskIdentifiers[i], rct);
          }
        }
      }
      hypervPrint(cmd, out);
    }
    return {};
  });
}

// One snapshot-to-reference-point cycle with changed-range queries.
errs::Status hypervIncremental(cli::Command& cmd, const std::string& vm) {
  // Runs in a fixed order: find the baseline if one is named, take a snapshot, query its disks one
  // by one, convert the snapshot to a reference point, and last drop the old baseline. Until the
  // conversion has succeeded the old baseline stays, so a run that fails before that can be
  // repeated with the same --from.
  const std::string from = cli::String(cmd, "from");
  const hyperv::ConsistencyLevel level =
      cli::Bool(cmd, "crash") ? hyperv::ConsistencyCrash : hyperv::ConsistencyApplication;
  return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
    std::optional<hyperv::ReferencePoint> baseline;
    // The baseline is looked up before the snapshot is made, so a mistyped ID fails without
    // anything having been created on the host. Without --from, baseline stays empty, and that is
    // what selects the full query further down.
    if (!from.empty()) {
      auto rps = hypervOnWorker<std::vector<hyperv::ReferencePoint>>(
          svc, ctx, [vm](hyperv::services& w) { return hyperv::listReferencePoints(w, hyperv::VMID(vm)); });
      if (!rps) return std::unexpected(errs::WrapMessage("list reference points", rps.error()));
      for (const auto& rp : *rps) {
        if (rp.ID == from) baseline = rp;
      }
      if (!baseline) {
        return std::unexpected(
            errs::Plain(fmt::format("reference point {} not found for VM {}", Quoted(from), vm)));
      }
    }
    hypervPrint(cmd, "CreateRecoverySnapshot...\n");
    auto snap = hypervOnWorker<hyperv::Snapshot>(svc, ctx, [vm, level](hyperv::services& w) {
      return hyperv::createRecoverySnapshot(w, hyperv::VMID(vm), level);
    });
    if (!snap) return std::unexpected(snap.error());
    // Kept as text for the progress output and for the cleanup after the inner lambda.
    const std::string snapID = snap->ID.Str();
    hypervPrint(cmd, fmt::format("  snapshot: {}\n", snapID));
    // Until the conversion takes it over, the snapshot goes again on every
    // way out.
    bool converted = false;
    // The work sits in a lambda called on the spot, so that each return in it ends up at the
    // cleanup below instead of leaving the function.
    auto st = [&]() -> errs::Status {
      auto disks = hypervOnWorker<std::vector<hyperv::VMDisk>>(
          svc, ctx, [id = snap->ID](hyperv::services& w) { return hyperv::listSnapshotDisks(w, id); });
      if (!disks) return std::unexpected(disks.error());
      hypervPrint(cmd, fmt::format("  {} disk(s)\n", disks->size()));
      for (const auto& d : *disks) {
        hypervPrint(cmd, fmt::format("Open {}...\n", d.Path));
        // A disk that can't be opened is reported and passed over. It doesn't change the status,
        // so the remaining disks and the conversion still get their turn.
        auto image = hyperv::Open(Context::Background(), d.Path);
        if (!image) {
          hypervPrint(cmd, fmt::format("  open failed: {}\n", image.error()->Text()));
          continue;
        }
        auto& img = **image;
        hypervPrint(cmd, fmt::format("  VirtualDiskID: {}\n", img.VirtualDiskID().Str()));
        // Starts as success. An error is stored here and not returned at once, so that the image
        // is closed first.
        errs::Status diskSt;
        if (baseline) {
          // The disk is matched to the baseline by the text after the first backslash, so the
          // parts before it may differ: "A\0\1" and "B\0\1" both give "0\1" and match.
          std::optional<std::string> rct;
          auto slot = hypervDiskSlot(d.InstanceID);
          // The test of slot in the loop condition matters: two empty optionals compare equal, so
          // without it a disk with no backslash would match a baseline disk that has none either.
          for (size_t i = 0; slot && i < baseline->VirtualDiskIdentifiers.size(); ++i) {
            if (hypervDiskSlot(baseline->VirtualDiskIdentifiers[i]) == slot) {
              // A matching disk without a change-tracking ID at its index leaves rct empty and
              // still ends the search. It is then skipped like a disk with no match, as there is
              // no point in time to query from.
              if (i < baseline->ResilientChangeTrackingIdentifiers.size()) {
                rct = baseline->ResilientChangeTrackingIdentifiers[i].Str();
              }
              break;
            }
          }
          if (!rct) {
            hypervPrint(cmd, "  no matching disk in baseline reference point — skipping\n");
          } else {
            hypervPrint(cmd, fmt::format("  baseline RCT: {}\n", *rct));
            hypervPrint(cmd, "  QueryChangedRanges (incremental)...\n");
            // Asks the image for what changed since the baseline's ID. In this branch a failed
            // query or sample read is just printed and the run continues; in the full branch a
            // failed summary ends the run.
            auto ranges = img.QueryChangedRanges(Context::Background(), hyperv::VMDiskCBTID(*rct));
            if (!ranges) {
              hypervPrint(cmd, fmt::format("  query failed: {}\n", ranges.error()->Text()));
            } else {
              hypervPrint(cmd, rangeListText(*ranges));
              auto sample = hypervSampleRead(img.PhysicalDevicePath(), *ranges);
              hypervPrint(cmd, sample ? *sample : fmt::format("  sample read failed: {}\n", sample.error()->Text()));
            }
          }
        } else {
          hypervPrint(cmd, "  QueryChangedRanges (full w/ LBA Ranging)...\n");
          // With no baseline there is nothing to compare with, so the device's own allocation
          // state is summed up instead, and no sample is read.
          auto summary = allocationSummaryOfDevice(img.PhysicalDevicePath());
          if (!summary) {
            diskSt = std::unexpected(errs::WrapMessage("lba status ranger", summary.error()));
          } else {
            hypervPrint(cmd, *summary);
          }
        }
        (void)img.Close();
        // Returns before the conversion, so converted is still false and the snapshot is destroyed
        // below.
        if (!diskSt) return diskSt;
      }
      hypervPrint(cmd, "ConvertToReferencePoint...\n");
      auto rp = hypervOnWorker<hyperv::ReferencePoint>(
          svc, ctx, [s = *snap](hyperv::services& w) { return hyperv::convertToReferencePoint(w, s); });
      if (!rp) return std::unexpected(rp.error());
      // Set as soon as the conversion succeeds, ahead of the steps that can still fail. If
      // dropping the baseline fails, the cleanup must not go after a snapshot that has already
      // become a reference point.
      converted = true;
      hypervPrint(cmd, refPointText(*rp));
      // The old baseline goes last, once its successor exists and its ID has been printed. If this
      // fails, the error is returned but the new reference point remains, and its ID is the one
      // for the next --from.
      if (baseline) {
        hypervPrint(cmd, fmt::format("DestroyReferencePoint (baseline {})...\n", baseline->ID));
        hyperv::ReferencePoint old;
        old.ID = baseline->ID;
        if (auto d = svc.submitVoid(ctx, [old](hyperv::services& w) { return hyperv::destroyReferencePoint(w, old); });
            !d) {
          return d;
        }
      }
      return {};
    }();
    // A failed cleanup gives a warning on the error stream and leaves st alone, so the user still
    // gets the error that stopped the run.
    if (!converted) {
      if (auto d = destroySnapshotByID(svc, ctx, snapID); !d) {
        cmd.ErrOrStderr() << fmt::format("warning: unable to destroy snapshot {}: {}\n", snapID, d.error()->Text());
      }
    }
    return st;
  });
}

}  // namespace

// Turns a range into an aligned read of between 4096 bytes and 4 MiB, returned as start and size.
// Offset 5000 with length 10000 gives start 4096; 10904 bytes lie from there to the range's end,
// which rounds down to 8192.
std::pair<std::uint64_t, std::uint64_t> SampleReadGeometry(std::uint64_t offset, std::uint64_t length) {
  constexpr std::uint64_t align = 4096, most = 4 * 1024 * 1024;
  const std::uint64_t start = offset / align * align;
  // The length is counted from the aligned start, so it includes the bytes between start and
  // offset. Rounding down leaves a partial last block out of the sample. As the cap is itself a
  // multiple of 4096, a 10 MiB range at offset 0 reads exactly 4 MiB.
  std::uint64_t n = std::min(offset + length - start, most) / align * align;
  // A range that ends within the first block rounds down to zero, so one whole block is read
  // instead: offset 5000 with length 100 gives 1004, then 0, then 4096.
  if (n == 0) n = align;
  return {start, n};
}

// Adds up the free runs that FreeRanger finds through the provider and takes the mapped part as
// the rest of the total. Run lengths and totalBlocks are in blocks; blockSize serves just to show
// them as bytes. It doesn't close the provider, which is left to the caller.
errs::Result<std::string> AllocationSummary(std::shared_ptr<blk::BitmapProvider> provider, std::uint64_t blockSize,
                                            std::uint64_t totalBlocks) {
  blk::FreeRanger free(std::move(provider));
  std::uint64_t unmapped = 0, runs = 0;
  for (;;) {
    auto r = free.Next();
    if (!r) {
      // End of file is how the ranger says there are no more runs, so it ends the loop normally.
      // Other errors drop the partial sums, since a summary made from them would overstate the
      // mapped share.
      if (errs::Is(r.error(), errs::EndOfFile())) break;
      return std::unexpected(r.error());
    }
    unmapped += (*r)->Length;
    ++runs;
  }
  const std::uint64_t T = totalBlocks, B = blockSize, F = unmapped;
  // The zero test avoids dividing by zero; an empty device then shows 0.0% deallocated and 100.0%
  // mapped. For 1000 blocks of 4096 bytes with 250 free, P is 25.0, so 750 blocks or 3072000 bytes
  // are mapped, 75.0%.
  const double P = T == 0 ? 0.0 : static_cast<double>(F) * 100.0 / static_cast<double>(T);
  std::string out = fmt::format("    block size: {} bytes\n", B);
  out += fmt::format("    total:       {} blocks ({} bytes)\n", T, T * B);
  // The subtraction is unsigned and relies on the free runs never adding up to more than
  // totalBlocks.
  out += fmt::format("    mapped:      {} blocks ({} bytes, {:.1f}%)\n", T - F, (T - F) * B, 100.0 - P);
  out += fmt::format("    deallocated: {} blocks ({} bytes, {:.1f}%, {} ranges)\n", F, F * B, P, runs);
  return out;
}

// Builds the whole command tree and hands it to the caller. Each group is filled, and given its
// flags and long help, before it is moved into its parent, because the local pointer is empty
// after the move. The actions run later, so they capture nothing from this function.
std::unique_ptr<cli::Command> newHyperVCommand() {
  auto root = std::make_unique<cli::Command>("hyperv", "Exercise the Hyper-V WMI and virtdisk packages by hand.");
  root->SetLong("Integration testing harness for the hyperv mechanism package.");

  // Calls Detect directly and doesn't go through withHyperV, so it needs no Hyper-V service of its
  // own.
  root->AddCommand(hypervLeaf("detect", "Report the HyperV host facts sent on agent checkin.", 0, "",
                           [](cli::Command& cmd, const std::vector<std::string>&) -> errs::Status {
                             auto d = hypervisor::Detect();
                             if (!d) return std::unexpected(d.error());
                             hypervPrint(cmd, fmt::format("Present:    {}\nClusterID:  {}\nNodeCount:  {}\nGuestCount: {}\n",
                                                          hypervBool(d->Present), d->ClusterID, d->NodeCount,
                                                          d->GuestCount));
                             return {};
                           }));

  // Held in a variable, unlike the leaves added in place, so that the long help can be set before
  // the move.
  auto info = hypervLeaf(
      "info", "Report proxy capability and host info (platform, cluster, capabilities).", 0, "",
      [](cli::Command& cmd, const std::vector<std::string>&) -> errs::Status {
        return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
          auto i = hypervOnWorker<hyperv::HypervisorInfo>(svc, ctx,
                                                    [](hyperv::services& w) { return hyperv::getHypervisorInfo(w); });
          if (!i) return std::unexpected(i.error());
          std::string out = fmt::format("SupportsProxy:     {}\n", hypervBool(i->SupportsProxy()));
          out += fmt::format("Platform:          {}\n", i->Platform);
          out += fmt::format("PlatformVersion:   {}\n", i->PlatformVersion);
          out += fmt::format("HypervisorVersion: {}\n", i->HypervisorVersion);
          out += fmt::format("BuildNumber:       {}\n", i->BuildNumber);
          out += fmt::format("IsServer:          {}\n", hypervBool(i->IsServer));
          out += fmt::format("ClusterID:         {}\n", i->ClusterID);
          out += fmt::format("ClusterName:       {}\n", i->ClusterName);
          out += fmt::format("NodeCount:         {}\n", i->NodeCount);
          out += fmt::format("TotalMemoryBytes:  {}\n", i->TotalMemoryBytes);
          out += fmt::format("CPUCount:          {}\n", i->CPUCount);
          out += fmt::format("Capabilities:      appConsistent={}  incremental={}  clusterScope={}\n",
                             hypervBool(i->Capabilities.AppConsistent), hypervBool(i->Capabilities.Incremental),
                             hypervBool(i->Capabilities.ClusterScope));
          hypervPrint(cmd, out);
          return {};
        });
      });
  info->SetLong(
      "Exercises the GetHypervisorInfo proxy path: prints whether this host is a\n"
      "capable HyperV proxy and the host-level metadata reported to Box, including\n"
      "cluster membership and the capability flags. cluster_scope is false for HyperV\n"
      "(a node sees only its own VMs), which is the signal Box uses to poll each node.");
  root->AddCommand(std::move(info));

  auto vms = std::make_unique<cli::Command>("vms", "VM enumeration.");
  vms->AddCommand(hypervLeaf("list", "List Hyper-V guest VMs, their VHDX paths, and reference points.", 0, "",
                          [](cli::Command& cmd, const std::vector<std::string>&) { return hypervVMsList(cmd); }));
  root->AddCommand(std::move(vms));

  auto snapshot = std::make_unique<cli::Command>("snapshot", "Recovery-snapshot operations.");
  snapshot->AddCommand(hypervLeaf(
      "list", "List recovery snapshots for a VM, oldest first.", 1, "<vm-guid>",
      [](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
        return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
          auto snaps = hypervOnWorker<std::vector<hyperv::Snapshot>>(
              svc, ctx, [vm = args[0]](hyperv::services& w) { return hyperv::listSnapshots(w, hyperv::VMID(vm)); });
          if (!snaps) return std::unexpected(snaps.error());
          // Printed in the order listSnapshots returns them. Notes are optional, and a snapshot
          // without them prints "[]", the same as one with an empty list.
          for (const auto& s : *snaps) {
            hypervPrint(cmd, fmt::format("{}  {}  name={}  notes={}\n", hypervTime(s.CreationTime), s.ID.Str(),
                                         Quoted(s.ElementName), hypervList(s.Notes.value_or(std::vector<std::string>{}))));
          }
          return {};
        });
      }));
  auto create = hypervLeaf("create", "Create a recovery snapshot of a VM (app-consistent by default).", 1, "<vm-guid>",
                        [](cli::Command& cmd, const std::vector<std::string>& args) {
                          return createAndPrint(cmd, args[0]);
                        });
  // createAndPrint reads this flag by name, so the two names must stay the same.
  create->AddBoolFlag("crash", "", false, "Request crash-consistent instead of app-consistent");
  snapshot->AddCommand(std::move(create));
  snapshot->AddCommand(hypervLeaf(
      "convert", "Convert a recovery snapshot to a persistent ReferencePoint.", 2, "<vm-guid> <snapshot-id>",
      [](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
        return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
          // Just the ID is filled in, from the command line, while the incremental command passes
          // on the full Snapshot it got when creating it.
          hyperv::Snapshot s;
          s.ID = hyperv::VMSnapshotID(args[1]);
          auto rp = hypervOnWorker<hyperv::ReferencePoint>(
              svc, ctx, [s](hyperv::services& w) { return hyperv::convertToReferencePoint(w, s); });
          if (!rp) return std::unexpected(rp.error());
          hypervPrint(cmd, refPointText(*rp));
          return {};
        });
      }));
  snapshot->AddCommand(hypervLeaf("destroy", "Destroy a recovery snapshot without converting it.", 2,
                               "<vm-guid> <snapshot-id>",
                               [](cli::Command&, const std::vector<std::string>& args) -> errs::Status {
                                 return withHyperV([&](hyperv::Service& svc, const Context& ctx) {
                                   return destroySnapshotByID(svc, ctx, args[1]);
                                 });
                               }));
  root->AddCommand(std::move(snapshot));

  auto refpoint = std::make_unique<cli::Command>("refpoint", "Reference-point operations.");
  refpoint->AddCommand(hypervLeaf(
      "list", "List ReferencePoints for a VM.", 1, "<vm-guid>",
      [](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
        return withHyperV([&](hyperv::Service& svc, const Context& ctx) -> errs::Status {
          auto rps = hypervOnWorker<std::vector<hyperv::ReferencePoint>>(
              svc, ctx,
              [vm = args[0]](hyperv::services& w) { return hyperv::listReferencePoints(w, hyperv::VMID(vm)); });
          if (!rps) return std::unexpected(rps.error());
          for (const auto& rp : *rps) hypervPrint(cmd, refPointText(rp));
          return {};
        });
      }));
  refpoint->AddCommand(hypervLeaf("destroy", "Destroy a persistent ReferencePoint.", 2, "<vm-guid> <refpoint-id>",
                               [](cli::Command&, const std::vector<std::string>& args) -> errs::Status {
                                 return withHyperV([&](hyperv::Service& svc, const Context& ctx) {
                                   // As with snapshots, the ID alone names the reference point to
                                   // destroy; the other fields keep their defaults.
                                   hyperv::ReferencePoint rp;
                                   rp.ID = args[1];
                                   return svc.submitVoid(ctx, [rp](hyperv::services& w) {
                                     return hyperv::destroyReferencePoint(w, rp);
                                   });
                                 });
                               }));
  root->AddCommand(std::move(refpoint));

  auto disk = std::make_unique<cli::Command>("disk", "VHDX read-path operations.");
  disk->AddCommand(hypervLeaf("attach", "Open a VHDX read-only, print its physical device path, then detach.", 1,
                           "<vhdx-path>",
                           [](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
                             // Works on the file through hyperv::Open without a Hyper-V service.
                             // The image stays open while its path and ID are printed, and the
                             // status of the close becomes the command's result, so a failed
                             // detach is reported.
                             auto image = hyperv::Open(Context::Background(), args[0]);
                             if (!image) return std::unexpected(image.error());
                             hypervPrint(cmd, fmt::format("PhysicalDevicePath: {}\nVirtualDiskID:      {}\n",
                                                          (*image)->PhysicalDevicePath(), (*image)->VirtualDiskID().Str()));
                             return (*image)->Close();
                           }));
  disk->AddCommand(hypervLeaf("query-changes", "Query changed ranges on a VHDX since a baseline RCT token.", 2,
                           "<vhdx-path> <baseline-rct>",
                           [](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
                             auto image = hyperv::Open(Context::Background(), args[0]);
                             if (!image) return std::unexpected(image.error());
                             auto ranges = (*image)->QueryChangedRanges(Context::Background(), hyperv::VMDiskCBTID(args[1]));
                             if (ranges) hypervPrint(cmd, rangeListText(*ranges));
                             // The image is closed whether or not the query worked. If both fail,
                             // the query's error is the one returned, as it came first; a close
                             // error shows up when the query succeeded.
                             auto closed = (*image)->Close();
                             if (!ranges) return std::unexpected(ranges.error());
                             return closed;
                           }));
  root->AddCommand(std::move(disk));

  auto incr = hypervLeaf("incremental", "Snapshot a VM and query changed disk ranges.", 1, "<vm-guid>",
                      [](cli::Command& cmd, const std::vector<std::string>& args) {
                        return hypervIncremental(cmd, args[0]);
                      });
  incr->SetLong(
      "Creates a recovery snapshot and queries changed ranges on each disk.\n\n"
      "Without --from, queries all allocated ranges (full baseline). With --from,\n"
      "queries only ranges changed since the given reference point. In both cases\n"
      "the snapshot is converted to a new reference point and printed — use its ID\n"
      "as --from on the next run.");
  // The empty default means no baseline, which hypervIncremental takes as a request for the full
  // query.
  incr->AddStringFlag("from", "", "", "Baseline reference point ID for incremental QCR");
  // Registered here as well as on snapshot create, because hypervIncremental reads the flag from
  // its own command.
  incr->AddBoolFlag("crash", "", false, "Request crash-consistent instead of app-consistent");
  root->AddCommand(std::move(incr));
  return root;
}

}  // namespace kelvo::agent::cmd
