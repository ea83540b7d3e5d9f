#pragma once
// What every operation of a run answers while a stop is pending: the host's
// own stop error, which its waits answer too.

#include "common/stop_error.h"
