// Invariants of the numerical code, checked in the debug build only.
//
// VELKAN_ASSERT(cond) costs nothing unless VELKAN_DEBUG is defined (the
// sanitizer build, tools/sanitize.mk, defines it).  A failed check throws,
// so that the boundary turns it into an R error naming the condition and its
// place, and the test that reached it fails.  Inside a parallel region (the
// updates of a shared sweep) an exception may not leave the region, and a
// failed check ends the process instead: just as loud.
#ifndef VELKAN_DEBUG_H
#define VELKAN_DEBUG_H

#ifdef VELKAN_DEBUG
#include <stdexcept>
#include <string>

namespace velkan {
[[noreturn]] inline void debug_failure(const char* cond, const char* file, int line) {
  throw std::logic_error(std::string("internal invariant failed: ") + cond + " (" + file + ":" +
                         std::to_string(line) + ")");
}
}  // namespace velkan

#define VELKAN_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::velkan::debug_failure(#cond, __FILE__, __LINE__))
#define VELKAN_DEBUG_ONLY(stmt) stmt
#else
#define VELKAN_ASSERT(cond) static_cast<void>(0)
#define VELKAN_DEBUG_ONLY(stmt)
#endif

#endif  // VELKAN_DEBUG_H
