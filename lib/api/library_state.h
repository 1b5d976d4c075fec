// The api floor's own process-wide state: the list of open blocks. The
// callback slots and the stamp list belong to core. Not locked: the exports
// serve one call at a time.
#pragma once

#include "api/qc_list.h"

namespace quillet::api {

// The open blocks of the block functions (items owned by those functions).
QcList& openBlocks();

// Empties the callback slots and the stamp list. Tests only.
void resetAll();

}  // namespace quillet::api
