// The named pipe on Windows: the wire layer's pipe transport. Its listener
// makes instances of the pipe whether or not one exists already (see
// grpc::PipeListenFirstInstance) and its dialer retries a busy pipe every
// 10 ms for 2 s.
#include "common/api/pipe.h"

namespace kelvo::common::api {

bool IsPipeAddress(std::string_view address) { return address.starts_with(PipeAddressPrefix); }

void SetPipeMachineRoot(std::string) {}

errs::Result<std::unique_ptr<grpc::ByteStream>> DialNamedPipe(const sync::Context& ctx, const std::string& path,
                                                              util::TimeProvider&) {
  return grpc::DialPipe(ctx, path);
}

errs::Result<std::unique_ptr<grpc::Listener>> ListenNamedPipe(const std::string& path, std::string_view sddl) {
  return grpc::ListenPipe(path, std::string(sddl));
}

}  // namespace kelvo::common::api
