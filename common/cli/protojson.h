// The standard Protocol Buffers JSON mapping of a message as the command line
// prints it (`info --json`): compact, keys in lower camel case, fields that
// hold their default value left out, fields in declaration order.
#pragma once

#include <string>

#include "common/errs/errors.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::cli {

// The JSON text of msg, without a line break. Fields come out in the order in
// which the schema declares them, also where that differs from their numbers
// (InfoResponse declares device_connected, 8, before generation_id, 7).
errs::Result<std::string> MarshalProtoJSON(const google::protobuf::Message& msg);

}  // namespace kelvo::common::cli
