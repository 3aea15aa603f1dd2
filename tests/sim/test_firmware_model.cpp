#include "firmware_model.h"
#include <gtest/gtest.h>
TEST(FirmwareModelTest, Placeholder) {}
