#include "common/api/messages.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apipb/v1/api.pb.h"

namespace kelvo::common::api {

bool SerializeInto(const google::protobuf::MessageLite& msg, std::string& out) {
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) return false;
  bool ok = false;
  out.resize_and_overwrite(size, [&](char* p, size_t n) {
    // The checked call measures again and refuses a buffer that became too
    // small; what it wrote is the size it measured.
    ok = msg.SerializeToArray(p, static_cast<int>(n));
    return ok ? static_cast<size_t>(msg.GetCachedSize()) : 0;
  });
  return ok || msg.SerializeToString(&out);
}

namespace {

// EncodeEnvelope into out; with borrow set the data entries' bytes are
// left out of out and recorded as borrowed parts instead.
bool encodeEnvelope(apipb::v1::Message env, const google::protobuf::Message& payload, std::string& out,
                    std::span<const std::string_view> data, std::vector<grpc::Gathered::Part>* borrow) {
  using google::protobuf::io::CodedOutputStream;
  // Fields are written in number order, as the library does: the fields
  // before the payload's (4), the payload, then the ones after it (purpose
  // and the data list, the caller's data entries, the metadata).
  apipb::v1::Message tail, metadata;
  tail.set_purpose(std::move(*env.mutable_purpose()));
  env.clear_purpose();
  tail.mutable_data()->Swap(env.mutable_data());
  metadata.mutable_metadata()->swap(*env.mutable_metadata());
  env.clear_payload();
  constexpr std::uint8_t kDataTag = (6 << 3) | 2;
  size_t dataSize = 0;
  for (const auto& d : data) dataSize += 1 + CodedOutputStream::VarintSize64(d.size()) + (borrow ? 0 : d.size());

  const std::string typeURL = "type.googleapis.com/" + payload.GetDescriptor()->full_name();
  const size_t valueSize = payload.ByteSizeLong();
  if (valueSize > static_cast<size_t>(INT_MAX)) return false;
  // Any: type_url (1), then value (2) unless empty.
  size_t anySize = 1 + CodedOutputStream::VarintSize64(typeURL.size()) + typeURL.size();
  if (valueSize > 0) anySize += 1 + CodedOutputStream::VarintSize64(valueSize) + valueSize;
  const size_t headSize = env.ByteSizeLong();
  const size_t tailSize = tail.ByteSizeLong();
  const size_t metadataSize = metadata.ByteSizeLong();
  const size_t size =
      headSize + 1 + CodedOutputStream::VarintSize64(anySize) + anySize + tailSize + dataSize + metadataSize;
  if (size > static_cast<size_t>(INT_MAX)) return false;

  constexpr std::uint8_t kPayloadTag = (4 << 3) | 2, kTypeURLTag = (1 << 3) | 2, kValueTag = (2 << 3) | 2;
  bool ok = false;
  // The room handed to the writer may exceed size (the library rounds a
  // grown string's room up), so the end is size's, not the room's.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    auto* q = reinterpret_cast<std::uint8_t*>(p);
    // The checked call measures again: a message that changed since it was
    // measured is refused rather than let overrun its place.
    auto put = [&q](const google::protobuf::MessageLite& m, size_t measured) {
      if (!m.SerializeToArray(q, static_cast<int>(measured)) || m.GetCachedSize() != static_cast<int>(measured)) {
        return false;
      }
      q += measured;
      return true;
    };
    if (!put(env, headSize)) return size_t{0};
    *q++ = kPayloadTag;
    q = CodedOutputStream::WriteVarint64ToArray(anySize, q);
    *q++ = kTypeURLTag;
    q = CodedOutputStream::WriteVarint64ToArray(typeURL.size(), q);
    std::memcpy(q, typeURL.data(), typeURL.size());
    q += typeURL.size();
    if (valueSize > 0) {
      *q++ = kValueTag;
      q = CodedOutputStream::WriteVarint64ToArray(valueSize, q);
      if (!put(payload, valueSize)) return size_t{0};
    }
    if (!put(tail, tailSize)) return size_t{0};
    auto* mark = reinterpret_cast<std::uint8_t*>(p);
    for (const auto& d : data) {
      *q++ = kDataTag;
      q = CodedOutputStream::WriteVarint64ToArray(d.size(), q);
      if (borrow) {
        borrow->push_back({static_cast<size_t>(q - mark), d});
        mark = q;
        continue;
      }
      std::memcpy(q, d.data(), d.size());
      q += d.size();
    }
    if (!put(metadata, metadataSize)) return size_t{0};
    ok = q == reinterpret_cast<std::uint8_t*>(p) + size;
    return ok ? size : 0;
  });
  return ok;
}

}  // namespace

bool EncodeEnvelope(apipb::v1::Message env, const google::protobuf::Message& payload, std::string& out,
                    std::span<const std::string_view> data) {
  return encodeEnvelope(std::move(env), payload, out, data, nullptr);
}

bool EncodeEnvelope(apipb::v1::Message env, const google::protobuf::Message& payload, grpc::Gathered& out,
                    std::span<const std::string_view> data) {
  out.parts.clear();
  if (!encodeEnvelope(std::move(env), payload, out.bytes, data, &out.parts)) {
    out.parts.clear();
    return false;
  }
  return true;
}

namespace {

constexpr std::string_view kRequest = "Request";
constexpr std::string_view kResponse = "Response";

// The two requests whose answer lives in the shared package.
constexpr std::array<std::string_view, 2> kSharedStatusRequests = {
    "agentpb.cli.v1.BackupStatusRequest",
    "agentpb.device.v1.BackupStatusRequest",
};
constexpr std::string_view kSharedStatusResponse = "commonpb.v1.BackupStatusResponse";

// A control message of the envelope, handled by the transport itself.
constexpr std::string_view kCancelRequest = "apipb.v1.CancelRequest";

}  // namespace

std::string_view MessageName(std::string_view type_url) {
  size_t slash = type_url.rfind('/');
  return slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
}

std::string ResponseName(std::string_view request_full_name) {
  if (request_full_name == kCancelRequest) return {};
  for (auto name : kSharedStatusRequests) {
    if (request_full_name == name) return std::string(kSharedStatusResponse);
  }
  // The stem must be a message name of its own, not just the package's dot.
  if (!request_full_name.ends_with(kRequest) || request_full_name.size() == kRequest.size() ||
      request_full_name[request_full_name.size() - kRequest.size() - 1] == '.') {
    return {};
  }
  std::string out(request_full_name.substr(0, request_full_name.size() - kRequest.size()));
  out += kResponse;
  return out;
}

const google::protobuf::Descriptor* ResponseType(const google::protobuf::Descriptor& request) {
  std::string name = ResponseName(request.full_name());
  if (name.empty()) return nullptr;
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

errs::Status UnpackPayload(const apipb::v1::Message& env, google::protobuf::Message& out) {
  if (!env.payload().UnpackTo(&out)) return std::unexpected(errs::Plain("proto: cannot parse invalid wire-format data"));
  return {};
}

}  // namespace kelvo::common::api
