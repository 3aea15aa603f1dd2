#pragma once

#include "ovrin_export.h"

// Kept for applications built against earlier releases of the library; it has no state.
class OVRIN_API Ovrin
{
public:
    Ovrin();
};
