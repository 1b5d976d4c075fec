// The api floor's own process-wide state: the list of open blocks and the
// output policy. The
// callback slots and the stamp list belong to core. Not locked: the exports
// serve one call at a time.
#pragma once

#include "api/qc_list.h"

namespace quillet::api {

// The open blocks of the block functions (items owned by those functions).
QcList& openBlocks();

// The output policy (QZ_OutputPolicy flags) and its setter, which returns
// the policy it replaces.
int outputPolicy();
int setOutputPolicy(int flags);
bool replacesOutputs();
bool keepsFailedArchive();
bool acceptsMissingBlocks();

// Empties the callback slots and the stamp list. Tests only.
void resetAll();

}  // namespace quillet::api
