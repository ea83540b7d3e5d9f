#pragma once
// The display list and the choice of a display belong to the capture back
// end (backend/displays.h); this header stays for the files that still
// include it here.

#include "backend/displays.h"
#include "common/rect_params.h"
