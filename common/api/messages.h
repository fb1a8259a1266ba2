// Names of the messages that travel as envelope payloads, and which message
// answers which request.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/api/grpc/gathered.h"
#include "common/errs/errors.h"

namespace apipb::v1 {
class Message;
}

namespace google::protobuf {
class Descriptor;
class Message;
class MessageLite;
}

namespace kelvo::common::api {

// The message name of a payload: the text after the last "/" of its type URL,
// which for the URLs that Protocol Buffers builds is the full message name
// ("agentpb.cli.v1.BackupListRequest"); empty for an empty URL.
std::string_view MessageName(std::string_view type_url);

// The full name of the message that answers a request: the same package and
// stem with "Response" in place of "Request"
// ("agentpb.cli.v1.InfoRequest" -> "agentpb.cli.v1.InfoResponse"), except that
// both BackupStatusRequests ("agentpb.cli.v1" and "agentpb.device.v1") are
// answered by "commonpb.v1.BackupStatusResponse". Empty when the name is no
// request: it does not end in "Request", or it is the envelope's own
// "apipb.v1.CancelRequest", which is never answered.
std::string ResponseName(std::string_view request_full_name);

// The descriptor of that answer in the generated pool, or none when the
// message is no request or the answer's package is not linked in.
const google::protobuf::Descriptor* ResponseType(const google::protobuf::Descriptor& request);

// Serializes msg into out, replacing its contents. Unlike the library's own
// calls it does not zero-fill the bytes it is about to write, which for
// envelopes carrying megabytes of block data is a pass over every byte.
bool SerializeInto(const google::protobuf::MessageLite& msg, std::string& out);

// The bytes of env with payload packed as its payload (env's own payload is
// not used): what Any::PackFrom followed by serializing env would make,
// written without zero-filling and with the payload serialized once,
// straight into its place in out. A block-data
// request's megabytes are then copied once to become an envelope, not twice.
// data: further entries of env's data list, written after its own from the
// caller's memory (which need live only for the call), so that bytes that
// already lie in a buffer of their own are copied once, into out.
bool EncodeEnvelope(apipb::v1::Message env, const google::protobuf::Message& payload, std::string& out,
                    std::span<const std::string_view> data = {});
// The same bytes, but the data entries' bytes are not copied: out's parts
// borrow them where they lie (the caller makes out.keep hold that memory),
// so that the bytes of a backup's batch are copied once on their way out,
// into the connection's write buffer.
bool EncodeEnvelope(apipb::v1::Message env, const google::protobuf::Message& payload, grpc::Gathered& out,
                    std::span<const std::string_view> data);

// Unpacks env's payload into out, which names the type the caller expects.
// A payload of another type or with bad bytes fails with the text every
// handler answers a malformed request with.
errs::Status UnpackPayload(const apipb::v1::Message& env, google::protobuf::Message& out);

}  // namespace kelvo::common::api
