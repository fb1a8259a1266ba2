// RPC status codes and the error that carries one. A call that ends with a
// status other than OK fails with an RPCError; the end of a message stream in
// good order is the EndOfStream() sentinel, so the two stay distinguishable.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::api::grpc {

enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

std::string_view CodeName(Code code);

class RPCError final : public errs::Failure {
 public:
  RPCError(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  // "rpc error: code = Unimplemented desc = method X not implemented"
  std::string Text() const override;
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Code code_;
  std::string message_;
};

errs::Err NewRPCError(Code code, std::string message);
// The code of the nearest RPCError in the chain; OK for no error, a context
// end maps to Canceled/DeadlineExceeded, anything else is Unknown.
Code CodeOf(const errs::Err& err);
// The status message: the RPCError's message, else the error's text.
std::string MessageOf(const errs::Err& err);

// The peer ended its message stream in good order (the status was OK).
const errs::Err& EndOfStream();

}  // namespace kelvo::common::api::grpc
