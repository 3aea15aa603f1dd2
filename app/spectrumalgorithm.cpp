#include "spectrumalgorithm.h"
