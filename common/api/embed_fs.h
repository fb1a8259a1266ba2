// A read-only file tree compiled into the program (see cmake/KelvoEmbed.cmake),
// read with slash-separated paths relative to the tree's top ("trusted.d/prod").
// Failures read like a file system's ("open trusted.d/xyz: file does not
// exist") and carry ErrNotExist() for a path that is not in the tree.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::api {

struct EmbeddedFile {
  std::string_view path;  // "trusted.d/prod/cloud_prod_20400502.crt"
  std::string_view data;
};

struct EmbeddedDirEntry {
  std::string name;  // the last path element
  bool is_dir = false;
};

// The failure behind every lookup of a path that is not in the tree; compare
// with errs::Is.
const errs::Err& ErrNotExist();

class EmbedFS {
 public:
  explicit EmbedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The entries directly under dir, sorted by name.
  errs::Result<std::vector<EmbeddedDirEntry>> ReadDir(std::string_view dir) const;
  // The bytes of a file; they live as long as the program.
  errs::Result<std::string_view> ReadFile(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace kelvo::common::api
