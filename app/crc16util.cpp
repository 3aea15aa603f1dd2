#include "crc16util.h"
