// A gzip message compressor for tests (the codec the official library knows
// too), so the compression path runs without the production codec.
#pragma once

#include <memory>

#include "common/api/grpc/compressor.h"

namespace kelvo::common::api::grpc::testing {

std::shared_ptr<Compressor> NewGzip();

}  // namespace kelvo::common::api::grpc::testing
