// What the stream tests share: the one method their servers handle and a
// hang guard for their waits.
#pragma once

#include <chrono>

#include "common/sync/sync.h"

namespace kelvo::common::api::grpc::testing {

inline constexpr char kStreamMethod[] = "/apipb.v1.StreamService/CreateStream";

// A hang guard only: every wait in these tests ends long before it.
inline sync::Context Guard() {
  using namespace std::chrono_literals;
  static auto c = sync::WithTimeout(sync::Context::Background(), 60s).first;
  return c;
}

}  // namespace kelvo::common::api::grpc::testing
