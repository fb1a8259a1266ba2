#include "common/cli/scaffold.h"

// Set by the build (KELVO_*_ADDRESS in CMake), so that a deployment names
// its own endpoints without a change to the code.
namespace kelvo::common::cli {

std::string ProdCloudAddress() { return KELVO_PROD_CLOUD_ADDRESS; }
std::string StageCloudAddress() { return KELVO_STAGE_CLOUD_ADDRESS; }
std::string ProdMurloAddress() { return KELVO_PROD_MURLO_ADDRESS; }
std::string StageMurloAddress() { return KELVO_STAGE_MURLO_ADDRESS; }

}  // namespace kelvo::common::cli
