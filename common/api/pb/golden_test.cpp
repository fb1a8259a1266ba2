// Golden tests of the wire form. Each fixture in testdata/ describes messages in
// text format, every field line annotated with the field's number and type as
// the peers speak them ("# 24 int64"). For every section the test checks that
//  - protoc --encode of the text gives exactly the bytes that the C++ message
//    built through the generated accessors serialises to, and
//  - every annotation matches the compiled schema, and every field of every
//    record that the fixture enters is filled,
// so a wrong field number, type or name cannot pass unnoticed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/api/pb/golden_messages.h"

namespace kelvo::common::api::pb::golden {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every .proto file of the tree, relative to the proto root.
std::string ProtoFiles() {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(KELVO_PROTO_DIR)) {
    if (e.path().extension() == ".proto") files.push_back(fs::relative(e.path(), KELVO_PROTO_DIR).string());
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += " '" + f + "'";
  return out;
}

// Runs protoc as a real process: --encode of the text in the given type.
std::string ProtocEncode(const std::string& full_name, const std::string& text) {
  std::string in_tmpl = (fs::temp_directory_path() / "kelvo_golden_XXXXXX").string();
  char* in_path = in_tmpl.data();
  int fd = mkstemp(in_path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string err_path = std::string(in_path) + ".err";
  std::string cmd = std::string("'") + KELVO_PROTOC + "' --encode=" + full_name + " -I '" + KELVO_PROTO_DIR + "'" +
                    ProtoFiles() + " < '" + in_path + "' 2> '" + err_path + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "protoc failed for " << full_name << ": " << ReadFile(err_path);
  fs::remove(in_path);
  fs::remove(err_path);
  return out;
}

std::string Serialize(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream so(&out);
  google::protobuf::io::CodedOutputStream co(&so);
  co.SetSerializationDeterministic(true);  // map entries in key order, as the fixtures list them
  EXPECT_TRUE(m.SerializeToCodedStream(&co));
  co.Trim();
  return out;
}

// The type as a field annotation names it.
std::string TypeText(const FieldDescriptor* f) {
  auto one = [](const FieldDescriptor* f) {
    return f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->full_name() : std::string(f->type_name());
  };
  if (f->is_map()) {
    return "map<" + one(f->message_type()->map_key()) + ", " + one(f->message_type()->map_value()) + ">";
  }
  return (f->is_repeated() ? "repeated " : "") + one(f);
}

std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Checks the annotations of one section and records which fields of which
// records it fills.
void CheckAnnotations(const std::string& section, const std::string& text,
                      std::map<const Descriptor*, std::set<std::string>>& filled) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::vector<const Descriptor*> stack{pool->FindMessageTypeByName(section)};
  ASSERT_NE(stack.back(), nullptr) << section;
  std::istringstream lines(text);
  std::string raw;
  for (int no = 1; std::getline(lines, raw); ++no) {
    std::string line = Trim(raw);
    SCOPED_TRACE(section + " line " + std::to_string(no) + ": " + line);
    if (line.empty() || line[0] == '#') continue;
    if (line == "}") {
      ASSERT_GT(stack.size(), 1u);
      stack.pop_back();
      continue;
    }
    if (line[0] == '[') {  // an Any payload: "[type.googleapis.com/pkg.Msg] {"
      std::string name = line.substr(line.find('/') + 1, line.find(']') - line.find('/') - 1);
      const Descriptor* d = pool->FindMessageTypeByName(name);
      ASSERT_NE(d, nullptr) << name;
      if (line.back() == '{') stack.push_back(d);
      continue;
    }
    size_t mark = line.rfind("  # ");
    ASSERT_NE(mark, std::string::npos) << "field line without annotation";
    std::string code = Trim(line.substr(0, mark));
    std::string note = line.substr(mark + 4);
    std::string name = code.substr(0, code.find_first_of(": {"));
    const FieldDescriptor* f = stack.back()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << "no field " << name << " in " << stack.back()->full_name();
    size_t sp = note.find(' ');
    EXPECT_EQ(note.substr(0, sp), std::to_string(f->number())) << "field number of " << f->full_name();
    EXPECT_EQ(note.substr(sp + 1), TypeText(f)) << "type of " << f->full_name();
    filled[stack.back()].insert(name);
    if (code.back() == '{') stack.push_back(f->message_type());
  }
  EXPECT_EQ(stack.size(), 1u) << "unbalanced braces";
}

// Splits a fixture into its sections by "### <full name>".
std::map<std::string, std::string> Sections(const std::string& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(fs::path(KELVO_PB_TESTDATA) / file));
  std::string line;
  std::string* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      cur = &out[line.substr(4)];
    } else if (cur) {
      *cur += line + "\n";
    }
  }
  return out;
}

void RunGolden(const std::string& file, const std::map<std::string, Builder>& builders) {
  auto sections = Sections(file);
  ASSERT_FALSE(sections.empty()) << file;
  std::set<std::string> section_names, builder_names;
  for (const auto& [name, text] : sections) section_names.insert(name);
  for (const auto& [name, build] : builders) builder_names.insert(name);
  EXPECT_EQ(section_names, builder_names) << "every fixture section needs its C++ message and the reverse";

  std::map<const Descriptor*, std::set<std::string>> filled;
  for (const auto& [name, text] : sections) {
    auto it = builders.find(name);
    if (it == builders.end()) continue;
    CheckAnnotations(name, text, filled);
    auto built = it->second();
    std::string want = ProtocEncode(name, text);
    std::string got = Serialize(*built);
    if (got != want) {
      std::unique_ptr<Message> decoded(built->New());
      decoded->ParseFromString(want);
      std::string report;
      google::protobuf::util::MessageDifferencer diff;
      diff.ReportDifferencesToString(&report);
      diff.Compare(*decoded, *built);
      ADD_FAILURE() << name << ": C++ bytes differ from protoc's (protoc first, C++ second):\n" << report;
    }
  }
  // Every record that a fixture enters is filled completely (over all its
  // occurrences), map entries and the standard types excepted.
  for (const auto& [d, names] : filled) {
    if (d->options().map_entry() || d->file()->package() == "google.protobuf") continue;
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_TRUE(names.count(d->field(i)->name())) << file << ": " << d->field(i)->full_name() << " is never filled";
    }
  }
}

TEST(Golden, Apipb) { RunGolden("apipb.txtpb", ApiMessages()); }
TEST(Golden, Commonpb) { RunGolden("commonpb.txtpb", CommonMessages()); }
TEST(Golden, Murlopb) { RunGolden("murlopb.txtpb", MurloMessages()); }
TEST(Golden, AgentpbDevice) { RunGolden("agentpb_device.txtpb", AgentDeviceMessages()); }
TEST(Golden, AgentpbCloud) { RunGolden("agentpb_cloud.txtpb", AgentCloudMessages()); }
TEST(Golden, AgentpbCLI) { RunGolden("agentpb_cli.txtpb", AgentCLIMessages()); }
TEST(Golden, AgentpbGUI) { RunGolden("agentpb_gui.txtpb", AgentGUIMessages()); }
TEST(Golden, DevicepbAgent) { RunGolden("devicepb_agent.txtpb", DeviceAgentMessages()); }
TEST(Golden, CloudpbAgent) { RunGolden("cloudpb_agent.txtpb", CloudAgentMessages()); }

}  // namespace
}  // namespace kelvo::common::api::pb::golden
