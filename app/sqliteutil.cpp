#include "sqliteutil.h"
