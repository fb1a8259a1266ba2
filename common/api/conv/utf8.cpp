/*
 * Replaces invalid UTF-8 in single texts and, through protobuf reflection, in whole message trees.
 * ToValidUTF8Fields hands each field to CleanField, which rewrites bad strings or calls back into
 * ToValidUTF8Fields for nested messages, so the recursion goes as deep as the message does.
 */
#include "common/api/conv/utf8.h"

#include "common/errs/value.h"

#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace kelvo::common::api::conv {

namespace {

using errs::Utf8SequenceLength;

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void CleanField(Message& msg, const Reflection* r, const FieldDescriptor* f, std::string_view replacement) {
  if (f->type() == FieldDescriptor::TYPE_STRING) {
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(msg, f); ++i) {
        std::string s = r->GetRepeatedString(msg, f, i);
        if (!IsValidUTF8(s)) r->SetRepeatedString(&msg, f, i, ToValidUTF8(s, replacement));
      }
    } else {
      std::string s = r->GetString(msg, f);
      // Written only when bad: an unset optional string reads as empty, and setting it would make
      // it present.
      if (!IsValidUTF8(s)) r->SetString(&msg, f, ToValidUTF8(s, replacement));
    }
    return;
  }
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return;
  if (f->is_repeated()) {  // map entries included: their keys and values are fields too
    for (int i = 0; i < r->FieldSize(msg, f); ++i) {
      ToValidUTF8Fields(*r->MutableRepeatedMessage(&msg, f, i), replacement);
    }
  } else if (r->HasField(msg, f)) {
    // MutableMessage creates an absent record, so without the HasField test above the walk would
    // add empty records.
    ToValidUTF8Fields(*r->MutableMessage(&msg, f), replacement);
  }
}

}  // namespace

bool IsValidUTF8(std::string_view text) { return errs::IsValidUTF8(text); }

std::string ToValidUTF8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(text, i);
    // 0 means no valid sequence starts at i. Only one byte is skipped, so a cut-off "\xE2\x82"
    // gives two replacements.
    if (n == 0) {
      out += replacement;
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

void ToValidUTF8Fields(Message& msg, std::string_view replacement) {
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) CleanField(msg, r, d->field(i), replacement);
}

}  // namespace kelvo::common::api::conv
