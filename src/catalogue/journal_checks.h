// The validity rules the journal stores share with the stores that delete
// media for good.
#pragma once

#include "base/result.h"
#include "catalogue/assets.h"
#include "operations/operation.h"
#include "workspace/record.h"

namespace zelvane::catalogue {

// The asset validity rule, as an error: ErrInvalidRecord when it fails.
base::Status validateAsset(const Asset& asset);

// Whether an operation may be stored, or was read back intact.
bool validOperationRecord(const operations::Record& record);

// Whether a workspace record may be stored, or was read back intact.
bool validWorkspaceRecord(const workspace::Record& record);

}  // namespace zelvane::catalogue
