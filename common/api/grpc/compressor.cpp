/*
 * Keeps compressors in one process-wide map under a reader-writer lock; lookups hand out a
 * shared_ptr, so one replaced meanwhile lives on with its users.
 */
#include "common/api/grpc/compressor.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kelvo::common::api::grpc {
namespace {
struct Registry {
  std::shared_mutex mu;
  // The transparent comparator lets a lookup search by string_view without building a string, and
  // the map's order is what sorts CompressorNames.
  std::map<std::string, std::shared_ptr<Compressor>, std::less<>> by_name;
};
Registry& Reg() {
  static Registry r;
  return r;
}
}  // namespace

void RegisterCompressor(std::shared_ptr<Compressor> c) {
  auto& r = Reg();
  std::unique_lock l(r.mu);
  r.by_name[c->Name()] = std::move(c);
}

std::shared_ptr<Compressor> GetCompressor(std::string_view name) {
  auto& r = Reg();
  std::shared_lock l(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

std::vector<std::string> CompressorNames() {
  auto& r = Reg();
  std::shared_lock l(r.mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : r.by_name) out.push_back(k);
  return out;
}

}  // namespace kelvo::common::api::grpc
