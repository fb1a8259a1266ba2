/*
 * Compares the JSON of an empty and a two-entry list with exact strings, so field order and
 * spacing count too.
 */
#include "common/backup/efi.h"

#include <gtest/gtest.h>

namespace kelvo::common::backup {
namespace {

TEST(EFIVariables, ToJSONKeepsFieldOrderAndEscapesNames) {
  EFIVariables none;
  EXPECT_EQ(none.ToJSON(), R"({"variables":[]})");

  EFIVariables vars;
  vars.Variables.push_back(std::make_shared<EFIVariable>(
      EFIVariable{"BootOrder", "8be4df61-93ca-11d2-aa0d-00e098032b8c", 7, "01ab"}));
  // The quote must come out escaped, and 0xFFFFFFFF must print as 4294967295, not as -1.
  vars.Variables.push_back(std::make_shared<EFIVariable>(EFIVariable{"a\"b", "g", 0xFFFFFFFFu, ""}));
  EXPECT_EQ(vars.ToJSON(),
            R"({"variables":[{"name":"BootOrder","guid":"8be4df61-93ca-11d2-aa0d-00e098032b8c","attr":7,"data":"01ab"},)"
            R"({"name":"a\"b","guid":"g","attr":4294967295,"data":""}]})");
}

}  // namespace
}  // namespace kelvo::common::backup
