#include "tools/kelvo-box/tsk_text.h"

#include <charconv>
#include <optional>
#include <regex>
#include <string>

namespace kelvo::tools::box {

namespace errs = common::errs;

namespace {

// The whole of digits as a number: no sign, no space, no junk after it, no
// overflow.
std::optional<uint64_t> whole(std::string_view digits) {
  uint64_t v = 0;
  const char* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || ec != std::errc() || at != end) return std::nullopt;
  return v;
}
std::optional<uint64_t> whole(const std::csub_match& m) { return whole(std::string_view(m.first, m.second)); }

// The lines of a command's answer; a final newline ends the last one.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// "<tool>'s line N is not understood: "TEXT"", the text cut short when long.
errs::Err notUnderstood(std::string_view tool, size_t index, std::string_view line, std::string_view why = {}) {
  constexpr size_t kShown = 120;
  std::string text = std::string(tool) + "'s line " + std::to_string(index + 1) + " is not understood: \"" +
                     std::string(line.substr(0, kShown)) + (line.size() > kShown ? "...\"" : "\"");
  if (!why.empty()) text += " (" + std::string(why) + ")";
  return errs::Plain(std::move(text));
}

std::string past(uint64_t volume_clusters) {
  return "past the volume's " + std::to_string(volume_clusters) + " clusters";
}

}  // namespace

errs::Result<uint64_t> ParseClusterSize(std::string_view fsstat) {
  constexpr std::string_view kKey = "Cluster Size: ";
  const auto lines = linesOf(fsstat);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(kKey)) continue;
    const auto size = whole(lines[i].substr(kKey.size()));
    if (!size || *size == 0) return std::unexpected(notUnderstood("fsstat", i, lines[i]));
    return *size;
  }
  return std::unexpected(errs::Plain("fsstat gives no cluster size"));
}

errs::Result<std::vector<uint64_t>> ParseAllocated(std::string_view blkls, uint64_t volume_clusters) {
  const auto lines = linesOf(blkls);
  // "class|host|image|first_time|unit", "blkls|HOST|IMAGE|TIME|Cluster",
  // "addr|alloc".
  static const std::regex second(R"(^blkls\|.*\|\d+\|Cluster$)");
  if (lines.size() < 3) return std::unexpected(errs::Plain("blkls's answer ends in its header"));
  for (size_t i = 0; i < 3; ++i) {
    const bool ok = i == 0   ? lines[i] == "class|host|image|first_time|unit"
                    : i == 1 ? std::regex_match(lines[i].begin(), lines[i].end(), second)
                             : lines[i] == "addr|alloc";
    if (!ok) return std::unexpected(notUnderstood("blkls", i, lines[i]));
  }
  std::vector<uint64_t> out;
  out.reserve(lines.size() - 3);
  for (size_t i = 3; i < lines.size(); ++i) {
    const auto address = lines[i].ends_with("|a") ? whole(lines[i].substr(0, lines[i].size() - 2)) : std::nullopt;
    if (!address) return std::unexpected(notUnderstood("blkls", i, lines[i]));
    if (*address >= volume_clusters) return std::unexpected(notUnderstood("blkls", i, lines[i], past(volume_clusters)));
    out.push_back(*address);
  }
  return out;
}

errs::Result<DataRuns> ParseUnnamedData(std::string_view istat, uint64_t cluster_size, uint64_t volume_clusters) {
  if (cluster_size == 0) return std::unexpected(errs::Plain("cluster size must not be 0"));
  // "Type: $DATA (128-2)   Name: N/A   Non-Resident, Sparse   size: S  init_size: I";
  // a resident attribute's header ends at its size.
  static const std::regex header(
      R"(^Type: \S+ \((\d+)-\d+\)   Name: (.*)   (Resident|Non-Resident)(?:, (?:Encrypted|Compressed|Sparse))*)"
      R"(   size: (\d+)(?:  init_size: (\d+))?$)");
  // "  Starting address: A, length: N  "; a hole "  Starting address: X,
  // length: N  Sparse".
  static const std::regex run(R"(^  Starting address: (\d+), length: (\d+)  $)");
  static const std::regex hole(R"(^  Starting address: X, length: (\d+)  Sparse$)");

  const auto lines = linesOf(istat);
  size_t i = 0;
  while (i < lines.size() && lines[i] != "Attributes: ") ++i;
  if (i == lines.size()) return std::unexpected(errs::Plain("istat's answer has no attribute list"));

  DataRuns out;
  std::optional<size_t> headerLine;  // the unnamed data's header, resident or not
  uint64_t covered = 0;  // clusters of the unnamed data's runs, holes included
  enum { none, resident, other, unnamed } in = none;  // the attribute the lines are of
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::cmatch m;
    if (std::regex_match(line.begin(), line.end(), m, header)) {
      const bool nonResident = m[3] == "Non-Resident";
      const auto size = whole(m[4]);
      const auto valid = m[5].matched ? whole(m[5]) : std::nullopt;
      if (!size || nonResident != m[5].matched || (nonResident && !valid)) {
        return std::unexpected(notUnderstood("istat", i, line));
      }
      // Told by its type number, 128 ("$DATA"; "?" when istat cannot read
      // the volume's attribute names).
      const auto type = whole(m[1]);
      if (!type) return std::unexpected(notUnderstood("istat", i, line));
      const bool isUnnamed = *type == 128 && m[2] == "N/A";
      if (isUnnamed && headerLine) {
        return std::unexpected(notUnderstood("istat", i, line, "a second unnamed data attribute"));
      }
      if (isUnnamed) headerLine = i;
      in = !nonResident ? resident : isUnnamed ? unnamed : other;
      if (in != unnamed) continue;
      if (*valid > *size) return std::unexpected(notUnderstood("istat", i, line, "valid data past the size"));
      out.found = true;
      out.size = *size;
      out.validData = *valid;
      continue;
    }
    const bool isHole = std::regex_match(line.begin(), line.end(), m, hole);
    if ((!isHole && !std::regex_match(line.begin(), line.end(), m, run)) || in == none || in == resident) {
      return std::unexpected(notUnderstood("istat", i, line));
    }
    const auto first = isHole ? std::optional<uint64_t>(0) : whole(m[1]), length = whole(m[isHole ? 1 : 2]);
    if (!first || !length) return std::unexpected(notUnderstood("istat", i, line));
    if (in != unnamed) continue;
    const DataRuns::Run r{.first = *first, .length = *length, .hole = isHole};
    if (!r.hole && (r.first >= volume_clusters || r.length > volume_clusters - r.first)) {
      return std::unexpected(notUnderstood("istat", i, line, "a run " + past(volume_clusters)));
    }
    if (r.length > UINT64_MAX - covered) return std::unexpected(notUnderstood("istat", i, line, "too long"));
    covered += r.length;
    out.runs.push_back(r);
  }
  // istat lists the runs up to the cluster holding the last byte (one
  // cluster for an empty attribute that has any).
  const uint64_t needed = out.size / cluster_size + (out.size % cluster_size != 0);
  if (out.found && covered != needed && !(out.size == 0 && covered == 1)) {
    return std::unexpected(errs::Plain("istat's runs of the data at line " + std::to_string(*headerLine + 1) +
                                       " cover " + std::to_string(covered) + " clusters, its size " +
                                       std::to_string(out.size) + " needs " + std::to_string(needed)));
  }
  return out;
}

}  // namespace kelvo::tools::box
