#include "spectrometerdevice.h"
