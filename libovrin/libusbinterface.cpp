#include "libusbinterface.h"
