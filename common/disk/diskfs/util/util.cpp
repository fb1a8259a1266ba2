#include "common/disk/diskfs/util/util.h"

namespace kelvo::common::disk::diskfs::util {

namespace {

class PrefixedError final : public errs::Failure {
 public:
  PrefixedError(std::string text, errs::Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  errs::Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  errs::Err cause_;
};

}  // namespace

std::string ErrText(const errs::Err& err) {
  if (!err) return "<nil>";
  if (auto e = std::dynamic_pointer_cast<errs::Error>(err)) return e->Message();
  return err->Text();
}

errs::Err Errorf(std::string prefix, const errs::Err& cause, bool keepCause) {
  prefix += ErrText(cause);
  if (!keepCause) return errs::Plain(std::move(prefix));
  return std::make_shared<PrefixedError>(std::move(prefix), cause);
}

std::string ByteList(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace kelvo::common::disk::diskfs::util
