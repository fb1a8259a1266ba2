// Internal: name resolution that a context ends. The system's resolver takes
// no deadline and may sit out its own time-outs (tens of seconds per try)
// whatever the caller wants, so the lookup runs on a thread of its own and
// the caller waits for its answer only as long as its context lasts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::api::grpc::detail {

// One address of a lookup's answer, copied out of the system's list so that
// the list is freed on the lookup's own thread.
struct Resolved {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string addr;  // the socket address's bytes
};

using Lookup = std::function<errs::Result<std::vector<Resolved>>()>;

// Runs lookup on a thread of its own and returns its answer, or the
// context's error once the context ends first; the lookup is then left to
// end by itself and its answer is dropped. A caller that finds a lookup of
// the same key still running waits for that one instead of starting
// another, so a resolver that never answers holds one thread per name,
// however often the dial is tried again.
errs::Result<std::vector<Resolved>> ResolveWithin(const sync::Context& ctx, const std::string& key, Lookup lookup);

}  // namespace kelvo::common::api::grpc::detail
