#include "common/api/grpc/status.h"

#include <array>

#include "common/sync/context.h"

namespace kelvo::common::api::grpc {

std::string_view CodeName(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",      "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",       "DataLoss",        "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view("Code(?)");
}

std::string RPCError::Text() const {
  return "rpc error: code = " + std::string(CodeName(code_)) + " desc = " + message_;
}

errs::Err NewRPCError(Code code, std::string message) {
  return std::make_shared<RPCError>(code, std::move(message));
}

Code CodeOf(const errs::Err& err) {
  if (!err) return Code::kOK;
  if (auto r = errs::As<RPCError>(err)) return r->code();
  if (errs::Is(err, sync::DeadlineExceeded())) return Code::kDeadlineExceeded;
  if (errs::Is(err, sync::Canceled())) return Code::kCanceled;
  return Code::kUnknown;
}

std::string MessageOf(const errs::Err& err) {
  if (!err) return "";
  if (auto r = errs::As<RPCError>(err)) return r->message();
  return err->Text();
}

const errs::Err& EndOfStream() {
  static const errs::Err& e = *new errs::Err(errs::Plain("EOF"));
  return e;
}

}  // namespace kelvo::common::api::grpc
