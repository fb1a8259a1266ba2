// The part of realFS that is the same on every platform: the operations that
// are built from a few primitives (stat, mkdir, open, read a directory,
// remove), so that composite behaviour (MkdirAll, RemoveAll, Glob, WalkDir,
// temporary names) is written and tested once.
#pragma once

#include "common/fs/fs.h"

namespace kelvo::common::fs::internal {

class BaseFS : public FS {
 public:
  bool FileExists(const std::string& path) override;
  errs::Result<bool> FileExistsOrError(const std::string& path) override;
  errs::Result<std::vector<std::string>> Glob(const std::string& pattern) override;
  errs::Status MkdirAll(const std::string& path, std::uint32_t perm) override;
  errs::Result<std::string> MkdirTemp(const std::string& pattern) override;
  errs::Result<std::unique_ptr<File>> OpenFileReadOnly(const std::string& path) override;
  errs::Result<std::string> ReadFile(const std::string& path) override;
  errs::Status RemoveAll(const std::string& path) override;
  errs::Status Touch(const std::string& path, std::uint32_t perm) override;
  errs::Status WalkDir(const std::string& root, const WalkDirFunc& fn) override;
  errs::Status WriteFile(const std::string& path, std::string_view data, std::uint32_t perm) override;
  errs::Result<std::string> WriteTempFile(std::string_view data, const std::string& pattern) override;

 protected:
  // Creates one directory (its parent must exist).
  virtual errs::Status Mkdir(const std::string& path, std::uint32_t perm) = 0;
  // The system's temporary directory, in the texts this FS takes.
  virtual std::string TempDir() = 0;
  // The separator of path's kind (\ for Windows texts).
  virtual char Separator(std::string_view path) const = 0;
  virtual bool IsSeparator(std::string_view path, char c) const = 0;
  // The length of the volume part ("C:", "\\?\C:"), 0 for none.
  virtual size_t VolumeLen(std::string_view path) const = 0;
  // Whether err says the path exists already.
  virtual bool IsExist(const errs::Err& err) const = 0;

  std::string Join(std::string_view dir, std::string_view name) const;

 private:
  errs::Result<std::vector<std::string>> glob(const std::string& pattern, int depth);
  errs::Status globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out);
  errs::Status walk(const std::string& path, const DirEntry& d, const WalkDirFunc& fn);
  errs::Result<std::pair<std::string, std::string>> tempParts(const std::string& pattern) const;
};

// A DirEntry for the file information of a path (the walk's root).
DirEntry EntryFromInfo(const FileInfo& info);

// Whether item is named as a temporary file of WriteFileAtomic for the file
// name: "<name>.tmp-" and decimal digits, nothing else.
bool IsAtomicTemporary(std::string_view name, std::string_view item);

#ifdef _WIN32
// RemoveAtomicTemporaries on Windows (temporaries_windows.cpp).
errs::Status RemoveWindowsAtomicTemporaries(const std::string& path);
#endif

}  // namespace kelvo::common::fs::internal
