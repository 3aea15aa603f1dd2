#pragma once

// Marks what leaves the shared library; everything else is built hidden.
#if defined(_WIN32)
#  if defined(OVRIN_BUILDING_LIBRARY)
#    define OVRIN_API __declspec(dllexport)
#  else
#    define OVRIN_API __declspec(dllimport)
#  endif
#else
#  define OVRIN_API __attribute__((visibility("default")))
#endif
