#pragma once
// Splitting work that parts cleanly over the machine's cores. The calling
// thread takes a share too, and every call has ended all its work when it
// returns, so callers stay plain functions. The helper threads are kept for
// the life of the process; a call made while another one uses them, or from
// inside one, runs on its calling thread alone.

#include <cstddef>
#include <functional>

namespace ostrel {

// Hardware threads available, at least 1 and at most 8: more rarely pays for
// the work sizes here.
unsigned parallel_width();

// Calls work(i) once for every i in [0, count), on up to `width` threads the
// caller's included; each thread takes the next index left, so a helper that
// is slow to wake leaves its share to the others. An exception from work
// comes out of this call once all the work has ended.
void parallel_for(size_t count, const std::function<void(size_t)>& work, unsigned width = parallel_width());

}  // namespace ostrel
