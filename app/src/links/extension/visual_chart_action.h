#pragma once
// The extension's "visual_chart" request is answered by the visual check.

#include "visual_check/visual_chart.h"
