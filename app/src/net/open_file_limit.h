#pragma once
// The limit of open files of this process. The usual soft limit of 1,024
// exists for programs that wait with select(), which cannot watch a higher
// descriptor; this program waits with poll() and epoll, and every connection
// of its links holds several descriptors.

#include "common/result.h"

namespace ostrel {

// Raises the soft limit of open files to the hard limit; the programs this
// program starts from then on get the soft limit it had. Error: the system's
// words.
Status raise_open_file_limit();

}  // namespace ostrel
