#include "peakfinder.h"
