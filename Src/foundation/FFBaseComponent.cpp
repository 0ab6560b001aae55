/*
 * Reduces seek flag bits to an int or to the lowest one set, and prepares the floating-point
 * environment once.
 */
#include "FFBaseComponent.h"

#include <cfenv>
#include <mutex>

int SeekFlagsToInt(uint8_t Flags) { return Flags & 0x0F; }

int FirstSeekFlag(uint8_t Flags)
{
  // Ascending order decides: Flags 6 gives 2.
  for (int Flag : {1, 2, 4, 8})
    if (Flags & Flag)
      return Flag;
  return 0;
}

void MaskFPUExceptions()
{
  static std::once_flag Once;
  std::call_once(Once, [] {
    fedisableexcept(FE_ALL_EXCEPT);
    std::fesetround(FE_TONEAREST);
  });
}
