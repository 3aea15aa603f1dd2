#include "probe_tube.h"
