#include "byteconverter.h"
