#include "stelvoprotocol.h"
const uint16_t StelvoProtocol::TARGET_VID = 0x354F;
const uint16_t StelvoProtocol::TARGET_PID = 0x0101;
