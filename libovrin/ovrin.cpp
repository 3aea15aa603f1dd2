#include "ovrin.h"

Ovrin::Ovrin() = default;
