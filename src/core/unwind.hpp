// ForcedUnwind: what a thread's stack unwinds as when the thread is ended
// from under it (pthread_exit, cancellation). Only libstdc++ unwinds such a
// thread as an exception, and a catch (...) on the way must rethrow it; with
// any other C++ runtime it is a type that nothing throws, so the same
// handler compiles and never runs.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace qlh {

#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};
#endif

}  // namespace qlh
