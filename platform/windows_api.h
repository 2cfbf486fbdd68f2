// <windows.h> as the platform layer includes it: without the min/max macros, which
// break the standard library, and without the rarely used parts of the API.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
