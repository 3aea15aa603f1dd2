#include "algorithmanalysis.h"
