#include "common/os/rotating_file.h"

#include <zlib.h>

#include <utility>
#include <vector>

#include "common/os/datafile.h"
#include "common/os/rotating_file_sys.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"

namespace kelvo::common::os {

namespace {

constexpr std::uint32_t kFilePerm = 0644;
constexpr std::uint32_t kTempPerm = 0666;
constexpr size_t kChunk = 64 * 1024;

// N.k.gz
std::string generation(const std::string& name, std::uint64_t k) { return name + "." + std::to_string(k) + ".gz"; }

template <typename... A>
errs::Status fail(std::string_view msg, errs::Err cause, A&&... kv) {
  return std::unexpected(errs::WrapMessage(msg, std::move(cause), std::forward<A>(kv)...));
}

errs::Err zlibErr(const z_stream& z, int rc) {
  return errs::Plain(std::string("zlib: ") + (z.msg ? z.msg : "error " + std::to_string(rc)));
}

// The current file opened for appending, its size, and why a file found at
// its name was set aside.
struct current {
  rotsys::Handle h;
  std::uint64_t size;
  errs::Err setAside;
};

errs::Result<current> openCurrent(const std::string& name) {
  auto a = rotsys::OpenOwnAppend(name, kFilePerm);
  if (!a) return std::unexpected(errs::WrapMessage("failed to open file", a.error(), "file", name));
  auto size = rotsys::Size(a->h);
  if (!size) {
    (void)rotsys::Close(a->h);
    return std::unexpected(errs::WrapMessage("failed to stat file", size.error(), "file", name));
  }
  return current{a->h, *size, a->setAside};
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

errs::Err NotOwnFile(const std::string& name) {
  auto h = OpenRead(name);
  if (!h) {
    if (IsNotExist(h.error())) return nullptr;
    if (IsLink(h.error())) return errs::New("not a plain file", "path", name);
    return h.error();
  }
  errs::Err refused = NotOwn(*h, name);
  (void)Close(*h);
  return refused;
}

errs::Result<Appending> OpenOwnAppend(const std::string& name, std::uint32_t perm) {
  Appending a;
  auto h = OpenAppend(name, perm);
  if (h) {
    a.setAside = NotOwn(*h, name);
    if (!a.setAside) {
      a.h = *h;
      return a;
    }
    (void)Close(*h);
  } else if (IsLink(h.error())) {
    a.setAside = errs::New("not a plain file", "path", name);
  } else if (errs::Err bad = IsNotExist(h.error()) ? nullptr : NotOwnFile(name)) {
    // A folder or a named pipe in the file's place, which no append opens.
    a.setAside = bad;
  } else {
    return std::unexpected(h.error());
  }
  // Renaming moves a link itself, never what it leads to, and replaces
  // whatever an earlier set-aside left, a folder included.
  if (auto st = SetAside(name); !st) return std::unexpected(st.error());
  auto made = OpenAppend(name, perm);
  if (!made) return std::unexpected(made.error());
  // A folder open to others may have got a file in its place since.
  if (errs::Err again = NotOwn(*made, name)) {
    (void)Close(*made);
    return std::unexpected(again);
  }
  a.h = *made;
  return a;
}

}  // namespace rotsys

// The compression side of the file: background compressions share it, so it
// outlives the RotatingFile when one is still running.
struct RotatingFile::Shared {
  std::string name;
  std::mutex cmu;  // one compression of N.1 at a time
  sync::WaitGroup background;

  // Compresses N.1 into N.1.gz by way of N.1.gz.tmp; without N.1 there is
  // nothing to do. The caller holds cmu.
  errs::Status Compress() {
    const std::string src = name + ".1";
    const std::string dst = src + ".gz";
    const std::string tmp = dst + ".tmp";
    auto in = rotsys::OpenRead(src);
    if (!in) {
      if (rotsys::IsNotExist(in.error())) return {};
      // Not a rotated file but a link another account left: what it leads
      // to is neither read into the log's generations nor rotated.
      if (rotsys::IsLink(in.error())) {
        if (auto st = rotsys::Remove(src); !st) return fail("failed to remove file", st.error(), "file", src);
        return {};
      }
      return fail("failed to open file", in.error(), "file", src);
    }
    rotsys::Handle inFile = *in;
    rotsys::Handle outFile = rotsys::kNoFile;
    bool tmpExists = false;
    sync::Defer cleanup([&] {
      if (outFile != rotsys::kNoFile) (void)rotsys::Close(outFile);
      if (tmpExists) (void)rotsys::Remove(tmp);
      if (inFile != rotsys::kNoFile) (void)rotsys::Close(inFile);
    });

    // A leftover of an interrupted compression (or whatever else is at the
    // name) goes first: the compressed file is always a new one.
    (void)rotsys::Remove(tmp);
    auto out = rotsys::Create(tmp, kTempPerm);
    if (!out) return fail("failed to create file", out.error(), "file", tmp);
    outFile = *out;
    tmpExists = true;

    GzipFailure gz = gzipCopy(inFile, outFile);
    if (gz.copy) return fail("failed to copy file", gz.copy, "from", src, "to", tmp);
    if (gz.finish) return fail("failed to gzip writer", gz.finish, "file", tmp);
    auto closed = rotsys::Close(std::exchange(outFile, rotsys::kNoFile));
    if (!closed) return fail("failed to gzip file", closed.error(), "file", tmp);

    if (auto st = rotsys::Rename(tmp, dst); !st) {
      return fail("failed to rename compressed rolled gzip file", st.error(), "from", tmp, "to", dst);
    }
    tmpExists = false;

    if (auto st = rotsys::Close(std::exchange(inFile, rotsys::kNoFile)); !st) {
      return fail("failed to close file", st.error(), "file", src);
    }
    if (auto st = rotsys::Remove(src); !st) return fail("failed to remove file", st.error(), "file", src);
    return {};
  }

  static void CompressInBackground(const std::shared_ptr<Shared>& self) {
    self->background.Add(1);
    sync::Go([self] {
      errs::Status st;
      {
        std::lock_guard lock(self->cmu);
        st = self->Compress();
      }
      // Logged without cmu: the record usually lands in this very file, and
      // a rotation waiting for cmu holds the file's lock.
      if (!st) slog::Warn("Failed to compress rolled log file", "error", st.error());
      self->background.Done();
    });
  }
};

RotatingFile::RotatingFile(std::shared_ptr<Shared> shared, RotationPolicy policy, std::intptr_t file,
                           std::uint64_t size)
    : name_(shared->name), policy_(policy), shared_(std::move(shared)), file_(file), size_(size) {}

RotatingFile::~RotatingFile() {
  if (file_ != rotsys::kNoFile) (void)rotsys::Close(file_);
}

RotatingFile::WriteResult RotatingFile::WriteBytes(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  if (file_ == rotsys::kNoFile) return {0, fail("failed to write to file", rotsys::NotOpen("write " + name_), "file", name_)};
  rotsys::Written w = rotsys::Write(file_, data);
  size_ += w.n;
  if (w.err) return {w.n, fail("failed to write to file", w.err, "file", name_)};
  if (size_ > policy_.MaxSize) {
    if (auto st = rotate(); !st) return {0, fail("failed to rotate log file", st.error(), "file", name_)};
  }
  return {w.n, {}};
}

// Under mu_. cmu is held from the first step to the rename of the current
// file: a background compression of the previous N.1 must not finish in the
// middle of the renumbering (its N.1.gz would land after the shift), and
// the rename must not meet an N.1 still waiting for compression.
errs::Status RotatingFile::rotate() {
  const std::string& n = name_;
  const std::string first = n + ".1";
  std::unique_lock cl(shared_->cmu);

  // An N.1 left by a failed or interrupted compression is the newest old
  // generation: renaming the current file onto it would lose it, so it is
  // compressed first (and the renumbering below moves it on to N.2.gz).
  // When that fails nothing has moved yet and the current file stays open,
  // so the next write tries again.
  if (auto st = shared_->Compress(); !st) return fail("failed to compress rotated log file", st.error(), "file", first);

  const std::uint64_t files = policy_.MaxFiles;
  if (auto st = rotsys::Remove(generation(n, files)); !st && !rotsys::IsNotExist(st.error())) {
    return fail("failed to remove file", st.error(), "file", generation(n, files));
  }
  for (std::uint64_t k = files; k >= 1; --k) {
    const std::string from = generation(n, k - 1), to = generation(n, k);
    if (auto st = rotsys::Rename(from, to); !st && !rotsys::IsNotExist(st.error())) {
      return fail("failed to rename file", st.error(), "from", from, "to", to);
    }
  }

  auto closed = rotsys::Close(std::exchange(file_, rotsys::kNoFile));
  size_ = 0;
  if (!closed) return fail("failed to close file", closed.error(), "file", n);
  if (auto st = rotsys::Rename(n, first); !st && !rotsys::IsNotExist(st.error())) {
    return fail("failed to rename file", st.error(), "from", n, "to", first);
  }

  errs::Err compressErr;
  if (policy_.AsyncCompress) {
    cl.unlock();
    Shared::CompressInBackground(shared_);
  } else if (auto st = shared_->Compress(); !st) {
    compressErr = errs::WrapMessage("failed to compress rotated log file", st.error(), "file", first);
  }

  // Opened also after a failed compression: N.1 stays for the next attempt,
  // and the log goes on rather than failing every later write.
  auto opened = openCurrent(n);
  if (!opened) return std::unexpected(errs::Join({compressErr, opened.error()}));
  file_ = opened->h;
  size_ = opened->size;
  // The name was free a moment ago. Should a file that was put there since
  // have been set aside, it is told as a failure: the file's own records
  // cannot tell it from inside the write.
  errs::Err setAside;
  if (opened->setAside) {
    setAside = errs::WrapMessage("log file may have been written by another account, set it aside", opened->setAside,
                                 "file", n);
  }
  if (compressErr || setAside) return std::unexpected(errs::Join({compressErr, setAside}));
  return {};
}

errs::Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (file_ == rotsys::kNoFile) return fail("failed to close file", rotsys::NotOpen("close " + name_), "file", name_);
  if (auto st = rotsys::Close(std::exchange(file_, rotsys::kNoFile)); !st) {
    return fail("failed to close file", st.error(), "file", name_);
  }
  return {};
}

errs::Status RotatingFile::WaitCompressions(const sync::Context& ctx) const { return shared_->background.Wait(ctx); }

errs::Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(std::string name, RotationPolicy policy) {
  auto shared = std::make_shared<RotatingFile::Shared>();
  shared->name = std::move(name);
  if (policy.AsyncCompress) {
    RotatingFile::Shared::CompressInBackground(shared);
  } else {
    std::lock_guard lock(shared->cmu);
    if (auto st = shared->Compress(); !st) {
      return std::unexpected(
          errs::WrapMessage("failed to compress rotated log file", st.error(), "file", shared->name + ".1"));
    }
  }
  auto opened = openCurrent(shared->name);
  if (!opened) return std::unexpected(opened.error());
  auto f = std::shared_ptr<RotatingFile>(new RotatingFile(std::move(shared), policy, opened->h, opened->size));
  f->setAside_ = opened->setAside;
  return f;
}

}  // namespace kelvo::common::os
