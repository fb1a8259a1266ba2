#include "common/cli/logging.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "common/cert/cert.h"
#include "common/cli/murlo.h"
#include "common/cli/output.h"
#include "common/cli/store.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/slog/handlers.h"
#include "common/slog/slog.h"
#include "common/util/size.h"

namespace kelvo::common::cli {

namespace {

constexpr std::string_view kFaint = "\x1b[2m";

std::string_view levelColor(slog::Level l) {
  if (l >= slog::LevelError) return "\x1b[91m";
  if (l >= slog::LevelWarn) return "\x1b[93m";
  if (l >= slog::LevelInfo) return "\x1b[92m";
  return "\x1b[94m";
}

// Bytes that are not valid UTF-8 become U+FFFD, so a terminal never gets a
// broken sequence from a host name or a path.
std::string mend(std::string_view s) {
  if (errs::IsValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = errs::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The console's lines: coloured, "2006-01-02 15:04:05 LEVEL msg key=value";
// plain, the same without colours and with "2006/01/02" dates, the text
// logging of a program before its set-up chose any.
class consoleHandler final : public slog::Handler {
 public:
  consoleHandler(std::shared_ptr<slog::Writer> w, slog::Level threshold, bool plain,
                 std::vector<slog::Attr> attrs = {}, std::string group = {})
      : w_(std::move(w)), threshold_(threshold), plain_(plain), attrs_(std::move(attrs)), group_(std::move(group)) {}

  bool Enabled(const sync::Context&, slog::Level level) const override { return level >= threshold_; }

  errs::Status Handle(const sync::Context&, slog::Record r) const override {
    auto colour = [&](std::string_view c) { return plain_ ? std::string_view() : c; };
    std::string line;
    line += colour(kFaint);
    // "2006-01-02T15:04:05Z" without the letters.
    std::string t;
    errs::AppendTimeFixed(t, r.time, 0);
    if (t.size() == 20) {
      t[10] = ' ';
      t.pop_back();
      if (plain_) t[4] = t[7] = '/';
    }
    line += t;
    line += colour(kReset);
    line += ' ';
    line += colour(levelColor(r.level));
    std::string label = r.level.String();
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::toupper(c); });
    line += label;
    line += colour(kReset);
    line += ' ';
    line += mend(r.message);
    auto put = [&](const slog::Attr& a) {
      line += ' ';
      line += colour(kFaint);
      line += mend(group_.empty() ? a.key : group_ + "." + a.key);
      line += '=';
      line += colour(kReset);
      std::string v = mend(a.value.Text());
      bool quote = v.empty() || v.find_first_of(" \t\n\"=") != std::string::npos;
      line += quote ? fmt::format("{:?}", v) : v;
    };
    for (const auto& a : attrs_) put(a);
    for (const auto& a : r.attrs) put(a);
    line += '\n';
    return w_->Write(std::as_bytes(std::span(line.data(), line.size())));
  }

  slog::HandlerPtr WithAttrs(std::vector<slog::Attr> attrs) const override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<consoleHandler>(w_, threshold_, plain_, std::move(all), group_);
  }
  slog::HandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<consoleHandler>(w_, threshold_, plain_, attrs_,
                                            group_.empty() ? std::string(name) : group_ + "." + std::string(name));
  }

 private:
  std::shared_ptr<slog::Writer> w_;
  slog::Level threshold_;
  bool plain_;
  std::vector<slog::Attr> attrs_;
  std::string group_;
};

}  // namespace

slog::Level ToLogLevel(std::string_view text) {
  std::string t = Lower(text);
  if (t == "trace") return slog::LevelTrace;
  if (t == "debug") return slog::LevelDebug;
  if (t == "info") return slog::LevelInfo;
  if (t == "warn") return slog::LevelWarn;
  if (t == "error") return slog::LevelError;
  return slog::LevelInfo;
}

std::optional<os::RotationPolicy> ToRotationPolicy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  static const std::regex re("^([0-9]+)x([0-9]+[gmkb])$", std::regex::icase);
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, re)) {
    slog::Warn("Invalid rotate policy, falling back to no rotation", "policy", s);
    return std::nullopt;
  }
  std::string countText = m[1].str();
  std::uint32_t count = 0;
  auto [p, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (ec != std::errc() || p != countText.data() + countText.size()) {
    slog::Warn("Invalid rotate policy, falling back to no rotation", "policy", s, "error",
               errs::New("invalid count of files", "count", countText));
    return std::nullopt;
  }
  auto size = util::ParseSize(m[2].str());
  if (!size || *size <= 0) {
    slog::Warn("Invalid rotate policy, falling back to no rotation", "policy", s, "error",
               size ? errs::Err(errs::New("invalid size", "size", m[2].str())) : size.error());
    return std::nullopt;
  }
  return os::RotationPolicy{.MaxSize = static_cast<std::uint64_t>(*size), .MaxFiles = count, .AsyncCompress = true};
}

slog::HandlerPtr NewConsoleHandler(std::shared_ptr<slog::Writer> w, slog::Level level) {
  slog::Level threshold = slog::LevelError;
  if (level == slog::LevelInfo || level == slog::LevelWarn || level == slog::LevelDebug) threshold = level;
  return std::make_shared<consoleHandler>(std::move(w), threshold, false);
}

void InstallDefaultTextLogging() {
  slog::SetDefaultHandler(std::make_shared<consoleHandler>(std::make_shared<slog::FileWriter>(stderr),
                                                           slog::LevelInfo, true));
}

void SetupLogger(const std::string& level, const std::string& file, const std::string& rotate,
                 const std::string& murlo, LoggerOptions opts) {
  if (Lower(level) == "off") {
    slog::SetDefaultHandler(std::make_shared<slog::DiscardHandler>());
    return;
  }
  EnableConsoleColors();
  slog::Level l = ToLogLevel(level);
  auto console = opts.console ? opts.console : std::make_shared<slog::FileWriter>(stdout);
  LazyMurloMaker maker = opts.makeMurlo ? opts.makeMurlo : RealLazyMurloMaker([](std::string_view key) {
    return GlobalStore().GetString(key);
  });
  // Told once the new handler is in place, into the new file.
  os::SetAsides setAside;
  auto fileHandler = [&](const std::string& path) -> slog::HandlerPtr {
    auto h = NewJSONFileHandler(path, l, ToRotationPolicy(rotate), murlo, maker, {}, &setAside, opts.service);
    if (!h) {
      slog::Warn("Failed to open log file, falling back to text handler", h.error(), "file", path);
      return nullptr;
    }
    return *h;
  };
  slog::HandlerPtr chosen;
  if (file.starts_with("|")) {
    auto f = fileHandler(file.substr(1));
    chosen = f ? slog::NewMultiHandler({f, NewConsoleHandler(console, l)}) : NewConsoleHandler(console, l);
  } else if (!file.empty()) {
    auto f = fileHandler(file);
    chosen = f ? f : NewConsoleHandler(console, l);
  } else {
    chosen = NewConsoleHandler(console, l);
  }
  slog::SetDefaultHandler(slog::NewTraceHandler(std::move(chosen)));
  for (const auto& item : setAside) os::LogSetAside(item);
}

std::string CertificateName(const std::string& certFile) {
  // Through the gate: a certificate another account could have written
  // names whatever agent it likes, and a pipe in its place must not hold
  // the start.
  auto pem = os::ReadDataFile(certFile);
  if (!pem) return "(unknown)";
  auto cn = cert::CommonNameFromCert(*pem);
  return cn ? *cn : "(unknown)";
}

void SetGlobalFields(const std::string& app, const std::string& version, const std::string& certFile,
                     errs::KV extra) {
  std::string host = os::Hostname().value_or("(unknown)");
  std::string endpoint = CertificateName(certFile);
  errs::KV kv{"app", app, "version", version, "hostname", host, "endpoint_id", endpoint};
  kv.insert(kv.end(), extra.begin(), extra.end());
  slog::SetFieldsKV(kv);
  errs::SetFields(kv);
}

}  // namespace kelvo::common::cli
