// Prints the operation table as JSON, for the page's generated client:
// [{"name", "params": [type names], "result": type name, "taskId": bool,
//   "shape", "gate"}, ...] in the table's order.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/operation_table.h"

int main() {
  using namespace zelvane::app;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    const auto& op = kOperations[i];
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (std::size_t p = 0; p < op.params.count; ++p) params.push_back(std::string(ParamTypeName(op.params.kinds[p])));
    out.push_back({{"name", std::string(op.name)},
                   {"params", params},
                   {"result", std::string(op.valueType)},
                   {"taskId", TakesTaskID(static_cast<Op>(i))},
                   {"shape", std::string(ShapeName(op.shape))},
                   {"gate", std::string(GateName(op.gate))}});
  }
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
