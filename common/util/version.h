// Semantic versions as texts, with or without a leading "v".
#pragma once

#include <string>

#include "common/errs/value.h"

namespace kelvo::common::util {

// Ordered by semantic-versioning precedence: major[.minor[.patch]] (short
// forms mean .0), a pre-release after "-" orders below its release, build
// metadata after "+" is ignored. Malformed texts (leading zeros among them)
// order below every valid version and are all equal to each other.
class Version final : public errs::Fielder {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}

  std::string String() const override { return text_; }
  // {"version": text}
  errs::FieldMap Fields() const override;

  bool GreaterThan(const Version& other) const { return compare(other) > 0; }
  bool LessThan(const Version& other) const { return compare(other) < 0; }
  bool Equal(const Version& other) const { return compare(other) == 0; }
  bool GreaterThanOrEqual(const Version& other) const { return compare(other) >= 0; }
  bool LessThanOrEqual(const Version& other) const { return compare(other) <= 0; }

 private:
  int compare(const Version& other) const;
  std::string text_;
};

}  // namespace kelvo::common::util
