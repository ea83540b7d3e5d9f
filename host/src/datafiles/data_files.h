#pragma once
// The program's folders, its JSON files and the free-tier key; this header
// gathers them for the files that still include it here.

#include "datafiles/folders.h"
#include "datafiles/free_tier_key.h"
#include "datafiles/json_files.h"
