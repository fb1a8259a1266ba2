#include "common/cli/output.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ostream>

#include "common/cli/json_output.h"
#include "common/errs/value.h"

namespace kelvo::common::cli {

namespace {

constexpr std::string_view kSep = " | ";
constexpr std::string_view kCyan = "\x1b[96m";

// The width a terminal gives a text: one column per character.
size_t width(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = errs::Utf8SequenceLength(s, i);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

std::string pad(const std::string& s, size_t w) {
  size_t have = width(s);
  return have >= w ? s : s + std::string(w - have, ' ');
}

errs::Status flushed(std::ostream& out) {
  out.flush();
  if (!out) return std::unexpected(errs::New("failed to write output"));
  return {};
}

}  // namespace

errs::Status RenderTable(Command& cmd, const Table& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  auto& out = cmd.OutOrStdout();
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t i = 0; i < rows[r].size(); ++i) {
      if (i) line += kSep;
      line += i + 1 < rows[r].size() ? pad(rows[r][i], widths[i]) : rows[r][i];
    }
    out << line << '\n';
    if (r == 0) {
      size_t total = 0;
      for (size_t i = 0; i < widths.size(); ++i) total += widths[i] + (i ? kSep.size() : 0);
      out << std::string(total, '-') << '\n';
    }
  }
  return flushed(out);
}

errs::Status RenderVerticalTable(Command& cmd, const Table& rows) {
  if (rows.empty()) return std::unexpected(errs::New("vertical table needs at least one row"));
  size_t labelWidth = 0;
  for (const auto& l : rows[0]) labelWidth = std::max(labelWidth, width(l));
  auto& out = cmd.OutOrStdout();
  for (size_t i = 0; i < rows[0].size(); ++i) {
    std::string line = std::string(kCyan) + pad(rows[0][i], labelWidth) + std::string(kReset);
    for (size_t r = 1; r < rows.size(); ++r) {
      if (i >= rows[r].size()) return std::unexpected(errs::New("vertical table row shorter than its labels"));
      line += std::string(kSep) + rows[r][i];
    }
    out << line << '\n';
  }
  return flushed(out);
}

void InfoText(Command& cmd, const std::string& text) {
  cmd.ErrOrStderr() << "INFO " << text << '\n';
  cmd.ErrOrStderr().flush();
}

void ErrorText(Command& cmd, const std::string& text) {
  cmd.ErrOrStderr() << "ERROR " << text << '\n';
  cmd.ErrOrStderr().flush();
}

namespace {

// Frames drawn over each other with a carriage return until stopped.
class textSpinner final : public Spinner {
 public:
  textSpinner(std::ostream& err, std::string message) : err_(err), message_(std::move(message)) {
    draw(0);
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (size_t i = 1;; ++i) {
        if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; })) return;
        draw(i);
      }
    });
  }
  ~textSpinner() override { Stop(); }

  void draw(size_t i) {
    static constexpr std::string_view frames = "|/-\\";
    err_ << '\r' << frames[i % frames.size()] << ' ' << message_;
    err_.flush();
  }

  void Success(const std::string& text) override {
    Stop();
    err_ << "SUCCESS " << text << '\n';
    err_.flush();
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // The spinner's line is replaced by what follows.
    err_ << "\r\x1b[2K";
    err_.flush();
  }

 private:
  std::ostream& err_;
  const std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Spinner> StartSpinner(Command& cmd, const std::string& message) {
  return std::make_unique<textSpinner>(cmd.ErrOrStderr(), message);
}

std::string IndentedJSON(const nlohmann::ordered_json& j) {
  std::string raw = j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Outside strings JSON has none of these characters, so every one found is
  // inside a string and may be escaped there.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

errs::Status PrintJSON(Command& cmd, const nlohmann::ordered_json& j) {
  cmd.OutOrStdout() << IndentedJSON(j) << '\n';
  return flushed(cmd.OutOrStdout());
}

}  // namespace kelvo::common::cli
