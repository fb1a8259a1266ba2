#include "common/cli/protojson.h"

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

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

std::string base64(const std::string& in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += table[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += table[(v >> s) & 63];
    out += '=';
  }
  return out;
}

// One value of f (element k of a repeated field; -1 for a singular one).
nlohmann::ordered_json recordValue(const Message& m, const FieldDescriptor* f, int k) {
  const auto* r = m.GetReflection();
  const bool rep = k >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, k) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, k) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, k) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, k) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, k) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, k) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, k) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, k) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = rep ? r->GetRepeatedString(m, f, k) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return base64(v);
      return v;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ProtoRecordJSON(rep ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f));
  }
  return nullptr;
}

bool isEmptyValue(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return v.is_null();
}

}  // namespace

nlohmann::ordered_json ProtoRecordJSON(const Message& msg) {
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_map()) {
      const int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      // A map's entries in key order, whatever order they travel in.
      std::map<std::string, nlohmann::ordered_json> entries;
      for (int k = 0; k < n; ++k) {
        const Message& e = r->GetRepeatedMessage(msg, f, k);
        auto key = recordValue(e, e.GetDescriptor()->map_key(), -1);
        auto value = recordValue(e, e.GetDescriptor()->map_value(), -1);
        entries[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(value);
      }
      auto& obj = out[f->name()] = nlohmann::ordered_json::object();
      for (auto& [k, v] : entries) obj[k] = std::move(v);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      auto& arr = out[f->name()] = nlohmann::ordered_json::array();
      for (int k = 0; k < n; ++k) arr.push_back(recordValue(msg, f, k));
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A set message is written even when all its fields are empty.
      if (r->HasField(msg, f)) out[f->name()] = recordValue(msg, f, -1);
    } else {
      auto v = recordValue(msg, f, -1);
      if (!isEmptyValue(v)) out[f->name()] = std::move(v);
    }
  }
  return out;
}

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
