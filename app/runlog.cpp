#include "runlog.h"
