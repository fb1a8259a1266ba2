#include "common/cli/command.h"

#include <algorithm>
#include <map>
#include <iostream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

namespace kelvo::common::cli {

namespace {

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string joinList(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s;
}

errs::Err plain(std::string s) { return errs::Plain(std::move(s)); }

// Sets a flag from a command-line value. A list flag's first value replaces
// the default, later ones add to it; each value is a comma list.
errs::Status setFlag(Flag& f, std::string_view value, std::string_view given) {
  switch (f.type) {
    case FlagType::String:
      f.text = std::string(value);
      break;
    case FlagType::Bool: {
      std::string v(value);
      std::string lower = v;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "true" || lower == "1" || lower == "t") {
        f.text = "true";
      } else if (lower == "false" || lower == "0" || lower == "f") {
        f.text = "false";
      } else {
        return std::unexpected(plain(fmt::format("invalid argument {:?} for {:?} flag: invalid syntax", v, given)));
      }
      break;
    }
    case FlagType::StringList: {
      auto items = splitList(value);
      if (!f.changed) f.list.clear();
      f.list.insert(f.list.end(), items.begin(), items.end());
      break;
    }
  }
  f.changed = true;
  return {};
}

// One line of the flag listing, split at the column where the texts align.
struct usageLine {
  std::string left, right;
};

std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<usageLine> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    usageLine l;
    l.left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (f->type == FlagType::String) l.left += " string";
    if (f->type == FlagType::StringList) l.left += " strings";
    l.right = f->usage;
    if (f->type == FlagType::String && !f->defText.empty()) l.right += fmt::format(" (default \"{}\")", f->defText);
    if (f->type == FlagType::Bool && f->defText == "true") l.right += " (default true)";
    if (f->type == FlagType::StringList && !f->defList.empty()) {
      l.right += " (default [" + joinList(f->defList) + "])";
    }
    width = std::max(width, l.left.size());
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size(), ' ') + "   " + l.right + "\n";
  return out;
}

}  // namespace

std::string Flag::join() const { return joinList(list); }

namespace {

// A service's error reaches its requester as the full text of the service's
// error, "message (key=value, ...)", whose pairs always repeat the message
// as "error=message" and carry the service's stack. The message alone is
// what the user is shown; a text that is not of that form stays whole.
std::string withoutFields(const std::string& text) {
  if (!text.ends_with(')')) return text;
  for (size_t open = text.find(" ("); open != std::string::npos; open = text.find(" (", open + 1)) {
    const std::string_view message(text.data(), open);
    const std::string_view pairs(text.data() + open + 2, text.size() - open - 3);
    const std::string own = "error=" + std::string(message);
    for (size_t at = pairs.find(own); at != std::string_view::npos; at = pairs.find(own, at + 1)) {
      const bool startsPair = at == 0 || (at >= 2 && pairs.substr(at - 2, 2) == ", ");
      const size_t end = at + own.size();
      const bool endsPair = end == pairs.size() || pairs.substr(end, 2) == ", ";
      if (startsPair && endsPair) return std::string(message);
    }
  }
  return text;
}

}  // namespace

std::string ErrorText(const errs::Err& err) {
  if (!err) return "";
  if (auto e = std::dynamic_pointer_cast<const errs::Error>(err)) return withoutFields(e->Message());
  return err->Text();
}

ArgsCheck NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> errs::Status {
    if (args.empty()) return {};
    return std::unexpected(plain(fmt::format("unknown command {:?} for {:?}", args[0], cmd.CommandPath())));
  };
}

ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> errs::Status {
    if (static_cast<int>(args.size()) == n) return {};
    return std::unexpected(plain(fmt::format("accepts {} arg(s), received {}", n, args.size())));
  };
}

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + name_ : name_; }

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

Command& Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

Flag& Command::addFlag(Flag f) {
  f.text = f.defText;
  f.list = f.defList;
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

Flag& Command::AddStringFlag(std::string name, std::string shorthand, std::string def, std::string usage) {
  return addFlag(Flag{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::String,
                      .usage = std::move(usage), .defText = std::move(def)});
}

Flag& Command::AddBoolFlag(std::string name, std::string shorthand, bool def, std::string usage) {
  return addFlag(Flag{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::Bool,
                      .usage = std::move(usage), .defText = def ? "true" : "false"});
}

Flag& Command::AddStringListFlag(std::string name, std::string shorthand, std::vector<std::string> def,
                                 std::string usage) {
  return addFlag(Flag{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::StringList,
                      .usage = std::move(usage), .defList = std::move(def)});
}

Flag* Command::LookupFlag(std::string_view name) {
  return const_cast<Flag*>(static_cast<const Command*>(this)->LookupFlag(name));
}

const Flag* Command::LookupFlag(std::string_view name) const {
  for (const Command* c = this; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f->name == name) return f.get();
    }
  }
  return nullptr;
}

Flag* Command::lookupShort(std::string_view s) {
  for (Command* c = this; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (!f->shorthand.empty() && f->shorthand == s) return f.get();
    }
  }
  return nullptr;
}

// The ancestors' flags that this command sees: a flag of the same name
// nearer to the command (its own, or a nearer ancestor's) hides the farther
// one, as LookupFlag finds it, so the help lists each name once.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  std::vector<std::string_view> seen;
  for (const auto& f : flags_) seen.push_back(f->name);
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (std::ranges::find(seen, f->name) != seen.end()) continue;
      seen.push_back(f->name);
      out.push_back(f.get());
    }
  }
  return out;
}

std::string Command::UsageString() const {
  // The help and version flags are listed as the command's own.
  static const Flag help{.name = "help", .shorthand = "h", .type = FlagType::Bool, .usage = ""};
  std::string out = "Usage:";
  if (Runnable()) {
    out += "\n  " + (use_.empty() ? CommandPath() + " [flags]" : (parent_ ? parent_->CommandPath() + " " : "") + use_);
  }
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    size_t pad = 11;
    for (const Command* c : sorted) pad = std::max(pad, c->name_.size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : sorted) out += "\n  " + c->name_ + std::string(pad - c->name_.size() + 1, ' ') + c->short_;
  }
  std::vector<Flag> extra;
  extra.push_back(help);
  extra.back().usage = "help for " + name_;
  if (!parent_ && !version_.empty()) {
    extra.push_back(Flag{.name = "version", .shorthand = "v", .type = FlagType::Bool, .usage = "version for " + name_});
  }
  std::vector<const Flag*> local;
  for (const auto& f : flags_) local.push_back(f.get());
  for (const auto& f : extra) local.push_back(&f);
  std::string localText = flagUsages(local);
  localText.pop_back();
  out += "\n\nFlags:\n" + localText;
  auto inherited = inheritedFlags();
  if (!inherited.empty()) {
    std::string text = flagUsages(inherited);
    text.pop_back();
    out += "\n\nGlobal Flags:\n" + text;
  }
  if (!children_.empty()) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string out;
  if (!long_.empty()) {
    out += long_ + "\n\n";
  } else if (!short_.empty()) {
    out += short_ + "\n\n";
  }
  return out + UsageString();
}

errs::Status Command::parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional,
                                 bool& help, bool& version) {
  const bool isRoot = parent_ == nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string name, value;
    bool hasValue = false;
    Flag* f = nullptr;
    std::string given;
    if (a[1] == '-') {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      name = body.substr(0, eq);
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
        hasValue = true;
      }
      given = "--" + name;
      if (name == "help") {
        help = true;
        continue;
      }
      if (name == "version" && isRoot && !version_.empty()) {
        version = true;
        continue;
      }
      f = LookupFlag(name);
      if (!f) return std::unexpected(plain("unknown flag: --" + name));
    } else {
      std::string s = a.substr(1, 1);
      given = "-" + s;
      if (a.size() > 2) {
        value = a.substr(a[2] == '=' ? 3 : 2);
        hasValue = true;
      }
      if (s == "h") {
        help = true;
        continue;
      }
      if (s == "v" && isRoot && !version_.empty() && !lookupShort("v")) {
        version = true;
        continue;
      }
      f = lookupShort(s);
      if (!f) return std::unexpected(plain(fmt::format("unknown shorthand flag: '{}' in {}", s, a)));
      if (f->type == FlagType::Bool && hasValue && a[2] != '=') {
        return std::unexpected(plain(fmt::format("unknown shorthand flag: '{}' in {}", a.substr(2, 1), a)));
      }
    }
    if (!hasValue) {
      if (f->type == FlagType::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return std::unexpected(plain("flag needs an argument: " + given));
      }
    }
    if (auto st = setFlag(*f, value, given); !st) return st;
  }
  return {};
}

errs::Status Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Find the command: the leading words that name subcommands, whatever
  // flags stand between them.
  Command* cmd = this;
  std::vector<std::string> rest;
  bool searching = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") searching = false;
    if (searching && a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      // A value flag given without "=" takes the next word.
      if (a.find('=') == std::string::npos && i + 1 < args.size()) {
        Flag* f = a[1] == '-' ? cmd->LookupFlag(a.substr(2)) : (a.size() == 2 ? cmd->lookupShort(a.substr(1)) : nullptr);
        if (f && f->type != FlagType::Bool) rest.push_back(args[++i]);
      }
      continue;
    }
    if (searching) {
      auto it = std::find_if(cmd->children_.begin(), cmd->children_.end(),
                             [&](const auto& c) {
                               return c->name_ == a || std::ranges::find(c->aliases_, a) != c->aliases_.end();
                             });
      if (it != cmd->children_.end()) {
        cmd = it->get();
        continue;
      }
      searching = false;
    }
    rest.push_back(a);
  }

  auto fail = [&](const errs::Err& e) -> errs::Status {
    if (std::dynamic_pointer_cast<const ReportedError>(e)) return std::unexpected(e);
    cmd->ShowError(e, err);
    return std::unexpected(e);
  };

  std::vector<std::string> positional;
  bool help = false, version = false;
  if (auto st = cmd->parseFlags(rest, positional, help, version); !st) return fail(st.error());
  if (help) {
    out << cmd->HelpString();
    return {};
  }
  if (version) {
    out << name_ << " version " << version_ << "\n";
    return {};
  }
  if (!cmd->Runnable()) {
    if (!positional.empty() && !cmd->children_.empty()) {
      return fail(plain(fmt::format("unknown command {:?} for {:?}", positional[0], cmd->CommandPath())));
    }
    out << cmd->HelpString();
    return {};
  }
  if (cmd->args_) {
    if (auto st = cmd->args_(*cmd, positional); !st) return fail(st.error());
  }
  if (auto st = cmd->action_(*cmd, positional); !st) return fail(st.error());
  return {};
}

void Command::ShowError(const errs::Err& e, std::ostream& err) const {
  err << "Error: " << ErrorText(e) << "\n";
  if (!silenceUsage_) err << UsageString() << "\n";
}

}  // namespace kelvo::common::cli
