// The refusal of a workflow bundle whose model a stored workflow pinned to
// another digest. The page acts on it by its kind, asking the owner whether
// that workflow moves to the new file, so the names travel with it.
#pragma once

#include <optional>
#include <string>

#include "core/errors/kinds.h"
#include "core/result.h"

namespace tessarix::studio {

struct ModelPinConflict {
  std::string workflow;  // the stored workflow on the old digest
  std::string model;     // "<kind>/<file>"
};

inline Error model_pin_conflict_error(const ModelPinConflict& c) {
  return Error("工作流包的模型校验值与已导入的工作流「" + c.workflow + "」不同：" + c.model)
      .with_kind(kModelPinConflictKind)
      .because(c.workflow)
      .because(c.model);
}

// The conflict an error stands for, when it is one.
inline std::optional<ModelPinConflict> model_pin_conflict(const Error& e) {
  if (e.kind() != kModelPinConflictKind || e.causes().size() != 2) return std::nullopt;
  return ModelPinConflict{e.causes()[0], e.causes()[1]};
}

}  // namespace tessarix::studio
