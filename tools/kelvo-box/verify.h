// Byte-for-byte comparison of a copy the box holds with its reference,
// cluster by cluster.
#pragma once

#include <cstdint>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::tools::box {

struct Comparison {
  uint64_t clusters = 0;     // clusters compared
  uint64_t bytes = 0;        // bytes compared
  uint64_t mismatched = 0;   // clusters that differ
  uint64_t firstMismatch = 0;  // the first of them (when mismatched > 0)
  bool sizeDiffers = false;
  uint64_t imageSize = 0, referenceSize = 0;
};

// Compares the whole of image and reference in clusters of cluster_size
// bytes (the last one may be shorter).
common::errs::Result<Comparison> CompareFiles(const std::string& image, const std::string& reference,
                                              uint64_t cluster_size);

}  // namespace kelvo::tools::box
