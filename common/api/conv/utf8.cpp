#include "common/api/conv/utf8.h"

#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace kelvo::common::api::conv {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none.
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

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
    ToValidUTF8Fields(*r->MutableMessage(&msg, f), replacement);
  }
}

}  // namespace

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceLength(text, i);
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
