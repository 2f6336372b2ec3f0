#pragma once
// Kept for the device tests: the capturing logger lives with the shared fixtures.
#include "support/CaptureLog.h"
