/*
 * Serves lookups in a flat list of embedded files, deriving directories from the slashes in their
 * paths. ReadDir collects the distinct names one level below a prefix; ReadFile wants an exact
 * path and asks ReadDir only to tell a directory from a missing path. Failures wrap their cause in
 * PathError, which adds the operation and the path.
 */
#include "common/api/embed_fs.h"

#include <algorithm>
#include <memory>

namespace kelvo::common::api {
namespace {

// "<op> <path>: <cause>", unwrapping to the cause.
class PathError final : public errs::Failure {
 public:
  PathError(std::string op, std::string_view path, errs::Err cause)
      : op_(std::move(op)), path_(path), cause_(std::move(cause)) {}
  std::string Text() const override { return op_ + " " + path_ + ": " + cause_->Text(); }
  errs::Err Unwrap() const override { return cause_; }

 private:
  std::string op_;
  std::string path_;
  errs::Err cause_;
};

errs::Err NotExist(std::string op, std::string_view path) {
  return std::make_shared<PathError>(std::move(op), path, ErrNotExist());
}

}  // namespace

const errs::Err& ErrNotExist() {
  // Allocated once and never freed, so the reference stays usable even while other statics are
  // being destroyed.
  static const errs::Err& err = *new errs::Err(errs::Plain("file does not exist"));
  return err;
}

errs::Result<std::vector<EmbeddedDirEntry>> EmbedFS::ReadDir(std::string_view dir) const {
  // A directory exists only as the prefix of a file's path, so "a/", "a//b"
  // or "a/./b" never match anything and read as missing.
  std::vector<EmbeddedDirEntry> out;
  for (const EmbeddedFile& f : files_) {
    // For dir "a", "a/b" passes, "a/" is too short and "ab/c" has no slash at index 1. The size
    // test comes first to keep that index in range.
    if (f.path.size() <= dir.size() + 1 || !f.path.starts_with(dir) || f.path[dir.size()] != '/') continue;
    std::string_view rest = f.path.substr(dir.size() + 1);
    size_t slash = rest.find('/');
    // "prod/x.crt" gives the directory "prod"; without a slash, substr takes the whole rest as a
    // file name.
    EmbeddedDirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (std::none_of(out.begin(), out.end(), [&](const EmbeddedDirEntry& o) { return o.name == e.name; })) {
      out.push_back(std::move(e));
    }
  }
  if (out.empty()) {
    if (std::any_of(files_.begin(), files_.end(), [&](const EmbeddedFile& f) { return f.path == dir; })) {
      return std::unexpected(std::make_shared<PathError>("readdir", dir, errs::Plain("not a directory")));
    }
    return std::unexpected(NotExist("open", dir));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

errs::Result<std::string_view> EmbedFS::ReadFile(std::string_view path) const {
  for (const EmbeddedFile& f : files_) {
    if (f.path == path) return f.data;
  }
  if (ReadDir(path)) return std::unexpected(std::make_shared<PathError>("read", path, errs::Plain("is a directory")));
  return std::unexpected(NotExist("open", path));
}

}  // namespace kelvo::common::api
