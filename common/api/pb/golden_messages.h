// The C++ side of the golden tests: one representative message per section of
// the fixtures in testdata/, built through the generated accessors.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace kelvo::common::api::pb::golden {

using Builder = std::function<std::unique_ptr<google::protobuf::Message>()>;

// Builders by full message name, per fixture file.
std::map<std::string, Builder> ApiMessages();
std::map<std::string, Builder> CommonMessages();
std::map<std::string, Builder> MurloMessages();
std::map<std::string, Builder> AgentDeviceMessages();
std::map<std::string, Builder> AgentCloudMessages();
std::map<std::string, Builder> AgentCLIMessages();
std::map<std::string, Builder> DeviceAgentMessages();
std::map<std::string, Builder> CloudAgentMessages();
std::map<std::string, Builder> AgentGUIMessages();

}  // namespace kelvo::common::api::pb::golden
