// An image held in memory for the DWARF reader: its sections by name and
// its function symbols. The reader's tests hand it sections made by hand,
// its fuzz target sections that the fuzzer mutates.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/errs/dwarf.h"

namespace kelvo::common::errs::stack::dwarf {

class MemoryImage final : public Image {
 public:
  struct Function {
    std::uint64_t addr = 0, size = 0;
    std::string name;
  };

  // The sections lie one after another in one file, in the map's order.
  explicit MemoryImage(const std::map<std::string, std::string>& sections, std::vector<Function> functions = {})
      : functions_(std::move(functions)) {
    for (const auto& [name, bytes] : sections) {
      sections_[name] = Section{file_.size(), bytes.size()};
      file_ += bytes;
    }
  }

  bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const override {
    if (offset > file_.size() || n > file_.size() - offset) return false;
    std::memcpy(out, file_.data() + offset, n);
    return true;
  }

  Section Find(std::string_view name) const override {
    auto it = sections_.find(name);
    return it == sections_.end() ? Section{} : it->second;
  }

  std::vector<Symbol> Functions() const override {
    std::vector<Symbol> out;
    for (std::size_t i = 0; i < functions_.size(); ++i) out.push_back({functions_[i].addr, functions_[i].size, i});
    return out;
  }

  std::string SymbolName(const Symbol& s) const override {
    return s.name < functions_.size() ? functions_[s.name].name : std::string();
  }

  bool HasSymbolTable() const override { return !functions_.empty(); }

 private:
  std::string file_;
  std::map<std::string, Section, std::less<>> sections_;
  std::vector<Function> functions_;
};

}  // namespace kelvo::common::errs::stack::dwarf
