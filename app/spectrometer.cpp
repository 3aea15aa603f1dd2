#include "spectrometer.h"
