// The standard Protocol Buffers JSON mapping of a message as the command line
// prints it (`info --json`): compact, keys in lower camel case, fields that
// hold their default value left out, fields in declaration order.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::cli {

// The JSON text of msg, without a line break. Fields come out in the order in
// which the schema declares them, also where that differs from their numbers
// (InfoResponse declares device_connected, 8, before generation_id, 7).
errs::Result<std::string> MarshalProtoJSON(const google::protobuf::Message& msg);

// msg as a plain record rather than in the Protocol Buffers mapping: keys
// are the schema's field names (snake case) in declaration order, fields
// with empty values (zero, false, "", unset message, empty list or map)
// left out, 64-bit integers and enums as numbers, bytes in base64, map keys
// sorted, and a time stamp an object {"seconds", "nanos"} like any other
// message.
nlohmann::ordered_json ProtoRecordJSON(const google::protobuf::Message& msg);

}  // namespace kelvo::common::cli
