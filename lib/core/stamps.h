// The millisecond clock and the stamp list that the runs time themselves
// with, one list per thread: a run takes its stamps on its calling thread, so
// runs on different threads never mix theirs. The list holds at most
// kStampCapacity stamps; once it is full a new stamp replaces the last one, so
// that nothing is written past it and the seconds from the first stamp to the
// latest stay right. Not locked.
#pragma once

namespace quillet::core {

// Seconds since the epoch x 1000 + milliseconds of the second.
double nowMilliseconds();

inline constexpr int kStampCapacity = 20;
void resetStamps();
// A stamp of the current time.
void takeStamp();
void takeStamp(double milliseconds);
int stampCount();
double stampAt(int index);
// Seconds from the first stamp to the latest; 0 without stamps.
double stampSeconds();

}  // namespace quillet::core
