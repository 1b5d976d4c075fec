// The library's process-wide state, all of it: the two callback slots, the
// stamp list and the list of open blocks. Plain values, not locked: the library serves one call at a time.
#pragma once

#include "api/exports.h"
#include "api/qc_list.h"

namespace quillet::state {

QZ_MessageFunc messageCallback();
void setMessageCallback(QZ_MessageFunc callback);
QZ_ProgressFunc progressCallback();
void setProgressCallback(QZ_ProgressFunc callback);

// The stamp list holds at most kStampCapacity stamps. Once it is full a new
// stamp replaces the last one, so nothing is written past the list and the
// seconds from the first stamp to the latest stay right.
inline constexpr int kStampCapacity = 20;
void resetStamps();
void takeStamp(double milliseconds);
int stampCount();
double stampAt(int index);
double stampSeconds();

// The open blocks of the block functions (items owned by those functions).
api::QcList& openBlocks();

// Empties every slot and the stamp list. Tests only.
void resetAll();

}  // namespace quillet::state
