#include "common/cli/protojson.h"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/wire_format_lite.h>

namespace kelvo::common::cli {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::internal::WireFormatLite;

constexpr char kTypeURLPrefix[] = "type.googleapis.com";

// The binary form of m with its fields in declaration order. The library's
// JSON printer writes fields in the order in which they stand in the binary
// input, and the generated code writes them in number order.
void AppendInDeclarationOrder(const Message& m, std::string& out) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    bool present = f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
    if (!present) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map()) {
      auto append_record = [&](const Message& sub) {
        std::string inner;
        AppendInDeclarationOrder(sub, inner);
        google::protobuf::io::StringOutputStream so(&out);
        google::protobuf::io::CodedOutputStream co(&so);
        co.WriteTag(WireFormatLite::MakeTag(f->number(), WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        co.WriteVarint32(static_cast<uint32_t>(inner.size()));
        co.WriteString(inner);
      };
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) append_record(r->GetRepeatedMessage(m, f, k));
      } else {
        append_record(r->GetMessage(m, f));
      }
      continue;
    }
    // Any other field exactly as the generated code writes it: a copy of the
    // message that keeps only this field.
    std::unique_ptr<Message> only(m.New());
    only->CopyFrom(m);
    const auto* ro = only->GetReflection();
    for (int k = 0; k < d->field_count(); ++k) {
      if (k != i) ro->ClearField(only.get(), d->field(k));
    }
    out += only->SerializeAsString();
  }
}

}  // namespace

errs::Result<std::string> MarshalProtoJSON(const Message& msg) {
  const auto* d = msg.GetDescriptor();
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
      google::protobuf::util::NewTypeResolverForDescriptorPool(kTypeURLPrefix, d->file()->pool()));
  std::string binary;
  AppendInDeclarationOrder(msg, binary);
  std::string json;
  google::protobuf::util::JsonPrintOptions options;  // the defaults: compact, defaults left out
  auto status = google::protobuf::util::BinaryToJsonString(
      resolver.get(), std::string(kTypeURLPrefix) + "/" + d->full_name(), binary, &json, options);
  if (!status.ok()) {
    return std::unexpected(errs::WrapMessage("failed to marshal message to json", errs::Plain(status.ToString()),
                                             "message_type", d->full_name()));
  }
  return json;
}

}  // namespace kelvo::common::cli
