#include "devicemanager.h"
