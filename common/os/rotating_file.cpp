#include "common/os/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/os/datafile.h"
#include "common/os/rotating_file_sys.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"

namespace kelvo::common::os {

namespace {

constexpr size_t kChunk = 64 * 1024;

// N.k.gz
std::string generation(const std::string& name, std::uint64_t k) { return name + "." + std::to_string(k) + ".gz"; }

// The generations kept: N.1.gz up to N.<kept>.gz.
std::uint64_t kept(const RotationPolicy& p) { return std::max<std::uint64_t>(p.MaxFiles, 1); }

template <typename... A>
errs::Status fail(std::string_view msg, errs::Err cause, A&&... kv) {
  return std::unexpected(errs::WrapMessage(msg, std::move(cause), std::forward<A>(kv)...));
}

errs::Err zlibErr(const z_stream& z, int rc) {
  return errs::Plain(std::string("zlib: ") + (z.msg ? z.msg : "error " + std::to_string(rc)));
}

// Writes a gzip stream of everything in in to out. The failure of reading
// the input or of writing compressed data comes back as the copy failure;
// finishing the stream fails on its own.
struct GzipFailure {
  errs::Err copy;
  errs::Err finish;
};

GzipFailure gzipCopy(rotsys::Handle in, rotsys::Handle out) {
  z_stream z{};
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return {zlibErr(z, rc), nullptr};
  }
  sync::Defer end([&] { deflateEnd(&z); });
  std::vector<std::byte> inBuf(kChunk), outBuf(kChunk);

  // Runs deflate until it needs more input (or, finishing, until the end of
  // the stream) and writes what it produced.
  auto pump = [&](int flush) -> errs::Err {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      z.avail_out = static_cast<uInt>(outBuf.size());
      int rc = deflate(&z, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return zlibErr(z, rc);
      size_t have = outBuf.size() - z.avail_out;
      if (have > 0) {
        if (auto w = rotsys::Write(out, {outBuf.data(), have}); w.err) return w.err;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return nullptr;
    }
  };

  for (;;) {
    auto n = rotsys::Read(in, inBuf);
    if (!n) return {n.error(), nullptr};
    if (*n == 0) break;
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(*n);
    if (errs::Err e = pump(Z_NO_FLUSH)) return {e, nullptr};
  }
  return {nullptr, pump(Z_FINISH)};
}

}  // namespace

namespace rotsys {

errs::Result<OwnedHandle> OpenOwn(const Folder& dir, std::string_view name, SetAsides& setAside) {
  auto h = dir.Open(name, ItemOpen::Read);
  if (h) {
    if (auto st = dir.Narrow(*h, name, kLogFilePerm); !st) return std::unexpected(st.error());
    return std::move(*h);
  }
  if (IsNotExist(h.error())) return OwnedHandle();
  if (!IsUntrusted(h.error())) return std::unexpected(h.error());
  // Renaming moves a link itself, never what it leads to, and a folder
  // whole, unread.
  auto as = dir.SetAsideFresh(name);
  if (!as) {
    if (IsNotExist(as.error())) return OwnedHandle();
    return std::unexpected(as.error());
  }
  setAside.push_back({dir.PathOf(name), dir.PathOf(*as), h.error()});
  return OwnedHandle();
}

errs::Result<OwnedHandle> OpenOwnAppend(const Folder& dir, std::string_view name, SetAsides& setAside) {
  auto h = dir.Open(name, ItemOpen::Append, kLogFilePerm);
  if (!h && IsUntrusted(h.error())) {
    auto as = dir.SetAsideFresh(name);
    if (!as && !IsNotExist(as.error())) return std::unexpected(as.error());
    if (as) setAside.push_back({dir.PathOf(name), dir.PathOf(*as), h.error()});
    // The folder is the service's: only its own account could have put
    // anything at the name since, and a second refusal is a failure.
    h = dir.Open(name, ItemOpen::Append, kLogFilePerm);
  }
  if (!h) return std::unexpected(h.error());
  if (auto st = dir.Narrow(*h, name, kLogFilePerm); !st) return std::unexpected(st.error());
  return std::move(*h);
}

}  // namespace rotsys

// The compression side of the file: background compressions share it, so it
// outlives the RotatingFile when one is still running.
struct RotatingFile::Shared {
  Folder dir;        // the log's folder, held open
  std::string name;  // the current file's name in it
  // One compression of N.1 at a time, and no rotation's renames during
  // one: a rotation only tries it, never waits for it.
  std::mutex cmu;
  sync::WaitGroup background;

  std::string path(std::string_view n) const { return dir.PathOf(n); }

  // Compresses N.1 into N.1.gz by way of N.1.gz.tmp; without N.1 there is
  // nothing to do. Every item is judged before it is read, replaced or
  // removed; what is not the log's own is set aside (setAside) and the
  // compression goes on. The caller holds cmu, never the file's lock.
  errs::Status Compress(SetAsides& setAside) {
    const std::string src = name + ".1";
    const std::string dst = src + ".gz";
    const std::string tmp = dst + ".tmp";
    auto in = rotsys::OpenOwn(dir, src, setAside);
    if (!in) return fail("failed to open file", in.error(), "file", path(src));
    if (!in->Valid()) return {};

    // A leftover of an interrupted compression goes first: the compressed
    // file is always a new one.
    auto left = rotsys::OpenOwn(dir, tmp, setAside);
    if (!left) return fail("failed to open file", left.error(), "file", path(tmp));
    if (left->Valid()) {
      *left = OwnedHandle();
      if (auto st = dir.Remove(tmp); !st) return fail("failed to remove file", st.error(), "file", path(tmp));
    }
    auto out = dir.Open(tmp, ItemOpen::CreateNew, rotsys::kLogFilePerm);
    if (!out) return fail("failed to create file", out.error(), "file", path(tmp));
    OwnedHandle outFile = std::move(*out);
    bool tmpExists = true;
    sync::Defer cleanup([&] {
      outFile = OwnedHandle();
      if (tmpExists) (void)dir.Remove(tmp);
    });

    GzipFailure gz = gzipCopy(in->Get(), outFile.Get());
    if (gz.copy) return fail("failed to copy file", gz.copy, "from", path(src), "to", path(tmp));
    if (gz.finish) return fail("failed to gzip writer", gz.finish, "file", path(tmp));
    // On the disk before it takes the name: a power cut after the rename
    // and the removal of N.1 must not leave an empty or torn N.1.gz as the
    // only copy of the generation.
    if (auto st = rotsys::Sync(outFile.Get()); !st) return fail("failed to flush file", st.error(), "file", path(tmp));
    auto closed = rotsys::Close(outFile.Release());
    if (!closed) return fail("failed to gzip file", closed.error(), "file", path(tmp));

    // The rename replaces nothing but the log's own.
    auto there = rotsys::OpenOwn(dir, dst, setAside);
    if (!there) return fail("failed to open file", there.error(), "file", path(dst));
    *there = OwnedHandle();
    if (auto st = dir.Rename(tmp, dst); !st) {
      return fail("failed to rename compressed rolled gzip file", st.error(), "from", path(tmp), "to", path(dst));
    }
    tmpExists = false;

    *in = OwnedHandle();
    if (auto st = dir.Remove(src); !st) return fail("failed to remove file", st.error(), "file", path(src));
    // The rename and the removal last through a power cut too. (On Windows
    // the rename was written through; a removal lost there brings back N.1,
    // which the next start compresses again into the same N.1.gz.)
    if (auto st = dir.Flush(); !st) return fail("failed to flush folder", st.error(), "folder", dir.Path());
    return {};
  }

  // Logs what a rotation set aside, from a thread of its own: the writer
  // holds the log handler's lock, and the line lands in this very file.
  static void Report(const std::shared_ptr<Shared>& self, SetAsides items) {
    if (items.empty()) return;
    self->background.Add(1);
    sync::Go([self, items = std::move(items)] {
      for (const auto& item : items) LogSetAside(item);
      self->background.Done();
    });
  }

  // Compresses N.1 holding cmu; what it set aside and its failure are
  // logged (off the writer's thread, without cmu: the records usually land
  // in this very file).
  static errs::Status CompressAndTell(const std::shared_ptr<Shared>& self) {
    errs::Status st;
    SetAsides setAside;
    {
      std::lock_guard lock(self->cmu);
      st = self->Compress(setAside);
    }
    for (const auto& item : setAside) LogSetAside(item);
    return st;
  }
};

RotatingFile::RotatingFile(std::shared_ptr<Shared> shared, RotationPolicy policy, OwnedHandle file,
                           std::uint64_t size)
    : name_(shared->path(shared->name)),
      policy_(policy),
      shared_(std::move(shared)),
      file_(std::move(file)),
      size_(size) {}

RotatingFile::~RotatingFile() = default;

RotatingFile::WriteResult RotatingFile::WriteBytes(std::span<const std::byte> data) {
  size_t n = 0;
  Rotation r;
  {
    std::lock_guard lock(mu_);
    if (!file_.Valid()) return {0, fail("failed to write to file", rotsys::NotOpen("write " + name_), "file", name_)};
    rotsys::Written w = rotsys::Write(file_.Get(), data);
    size_ += w.n;
    if (w.err) return {w.n, fail("failed to write to file", w.err, "file", name_)};
    n = w.n;
    rotateIfDue(r);
  }
  if (auto st = finish(std::move(r)); !st) return {0, st};
  return {n, {}};
}

void RotatingFile::rotateIfDue(Rotation& r) {
  if (!file_.Valid() || size_ <= policy_.MaxSize) return;
  // While a compression runs its files are not moved under it, and no
  // writer waits for it: the rotation follows once it has ended.
  std::unique_lock cl(shared_->cmu, std::try_to_lock);
  if (!cl.owns_lock()) return;
  if (auto st = rotate(r.setAside, r.compress); !st) r.status = fail("failed to rotate log file", st.error(), "file", name_);
}

errs::Status RotatingFile::finish(Rotation r) {
  for (;;) {
    Shared::Report(shared_, std::move(r.setAside));
    if (!r.compress) return r.status;
    if (policy_.AsyncCompress) {
      compressInBackground();
      return r.status;
    }
    // In this write, with the file's lock released.
    if (auto st = Shared::CompressAndTell(shared_); !st) {
      auto why = errs::WrapMessage("failed to compress rotated log file", st.error(), "file",
                                   shared_->path(shared_->name + ".1"));
      return fail("failed to rotate log file", why, "file", name_);
    }
    if (!r.status) return r.status;
    r = Rotation{};
    std::lock_guard lock(mu_);
    rotateIfDue(r);
  }
}

void RotatingFile::compressInBackground() {
  shared_->background.Add(1);
  sync::Go([self = weak_from_this(), shared = shared_] {
    if (auto st = Shared::CompressAndTell(shared); !st) {
      slog::Warn("Failed to compress rolled log file", "error", st.error());
    } else if (auto f = self.lock()) {
      Rotation r;
      {
        std::lock_guard lock(f->mu_);
        f->rotateIfDue(r);
      }
      if (auto done = f->finish(std::move(r)); !done) slog::Warn("Failed to rotate log file", "error", done.error());
    }
    shared->background.Done();
  });
}

// Under mu_ and cmu: no file is read here, each item is only judged on its
// handle. An N.1 that still waits for its compression (a failed or
// interrupted one, or one not started yet) is the newest old generation:
// renaming the current file onto it would lose it, so the rotation waits
// until it is compressed and nothing moves meanwhile.
errs::Status RotatingFile::rotate(SetAsides& setAside, bool& compress) {
  const Folder& dir = shared_->dir;
  const std::string& n = shared_->name;
  const std::string first = n + ".1";
  auto waiting = rotsys::OpenOwn(dir, first, setAside);
  if (!waiting) return fail("failed to open file", waiting.error(), "file", shared_->path(first));
  if (waiting->Valid()) {
    compress = true;
    return {};
  }

  // The oldest goes, the others move up one; a gap is skipped.
  const std::uint64_t files = kept(policy_);
  for (std::uint64_t k = files; k >= 1; --k) {
    const std::string from = generation(n, k);
    auto own = rotsys::OpenOwn(dir, from, setAside);
    if (!own) return fail("failed to open file", own.error(), "file", shared_->path(from));
    if (!own->Valid()) continue;
    *own = OwnedHandle();
    if (k == files) {
      if (auto st = dir.Remove(from); !st) return fail("failed to remove file", st.error(), "file", shared_->path(from));
    } else if (auto st = dir.Rename(from, generation(n, k + 1)); !st) {
      return fail("failed to rename file", st.error(), "from", shared_->path(from), "to",
                  shared_->path(generation(n, k + 1)));
    }
  }

  // The descriptor is gone whatever close reports, and the log goes on
  // either way: in a new file, or in the same one when it could not be
  // renamed.
  errs::Err failed;
  if (auto st = rotsys::Close(file_.Release()); !st) {
    failed = errs::WrapMessage("failed to close file", st.error(), "file", name_);
  }
  size_ = 0;
  if (auto st = dir.Rename(n, first); !st) {
    if (!rotsys::IsNotExist(st.error())) {
      failed = errs::Join({failed, errs::WrapMessage("failed to rename file", st.error(), "from", name_, "to",
                                                     shared_->path(first))});
    }
  } else {
    compress = true;
  }
  auto opened = rotsys::OpenOwnAppend(dir, n, setAside);
  if (!opened) return fail("failed to open file", opened.error(), "file", name_);
  auto size = rotsys::Size(opened->Get());
  file_ = std::move(*opened);
  if (!size) return fail("failed to stat file", size.error(), "file", name_);
  size_ = *size;
  if (failed) return std::unexpected(failed);
  return {};
}

errs::Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_.Valid()) return fail("failed to close file", rotsys::NotOpen("close " + name_), "file", name_);
  if (auto st = rotsys::Close(file_.Release()); !st) return fail("failed to close file", st.error(), "file", name_);
  return {};
}

errs::Status RotatingFile::WaitCompressions(const sync::Context& ctx) const { return shared_->background.Wait(ctx); }

errs::Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(Folder dir, std::string name, RotationPolicy policy) {
  auto shared = std::make_shared<RotatingFile::Shared>();
  shared->dir = std::move(dir);
  shared->name = std::move(name);
  const std::string& n = shared->name;
  SetAsides setAside;

  // Every name of the log's, before a byte of any is read or one is moved.
  std::vector<std::string> names{n + ".1", n + ".1.gz.tmp"};
  for (std::uint64_t k = 1; k <= kept(policy); ++k) names.push_back(generation(n, k));
  bool leftover = false;
  for (const auto& item : names) {
    auto h = rotsys::OpenOwn(shared->dir, item, setAside);
    if (!h) return std::unexpected(errs::WrapMessage("failed to open file", h.error(), "file", shared->path(item)));
    if (item == names[0]) leftover = h->Valid();
  }

  // A leftover N.1 is the newest old generation: compressed before the
  // first rotation could need its name.
  if (!policy.AsyncCompress) {
    std::lock_guard lock(shared->cmu);
    if (auto st = shared->Compress(setAside); !st) {
      return std::unexpected(
          errs::WrapMessage("failed to compress rotated log file", st.error(), "file", shared->path(n + ".1")));
    }
  }
  auto opened = rotsys::OpenOwnAppend(shared->dir, n, setAside);
  if (!opened) return std::unexpected(errs::WrapMessage("failed to open file", opened.error(), "file", shared->path(n)));
  auto size = rotsys::Size(opened->Get());
  if (!size) return std::unexpected(errs::WrapMessage("failed to stat file", size.error(), "file", shared->path(n)));
  auto f = std::shared_ptr<RotatingFile>(new RotatingFile(std::move(shared), policy, std::move(*opened), *size));
  f->setAside_ = std::move(setAside);
  if (policy.AsyncCompress && leftover) f->compressInBackground();
  return f;
}

void LogSetAside(const SetAsideItem& item) {
  slog::Warn("Log file may have been written by another account, setting it aside", item.reason, "file", item.path,
             "set_aside_as", item.as);
}

}  // namespace kelvo::common::os
