// Machine texts into messages. Every string field of a proto3 message must be
// valid UTF-8: the receiving side's parser refuses the whole message when one
// is not. Texts that come from the machine (disk serials and models, volume
// labels, host and writer names, ...) carry whatever bytes the system handed
// out, so they are cleaned on their way into a message.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api::conv {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when text is valid UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsValidUTF8(std::string_view text);

// text with every byte that is not part of a valid UTF-8 sequence replaced by
// replacement: U+FFFD by default, nothing at all with an empty replacement.
// Valid text comes back unchanged.
std::string ToValidUTF8(std::string_view text, std::string_view replacement = kReplacementCharacter);

// ToValidUTF8 applied in place to every string field of msg and of every
// record present inside it: singular and repeated strings, map keys and
// values. Absent records stay absent; bytes fields (and so Any payloads) are
// left alone.
void ToValidUTF8Fields(google::protobuf::Message& msg, std::string_view replacement = kReplacementCharacter);

}  // namespace kelvo::common::api::conv
