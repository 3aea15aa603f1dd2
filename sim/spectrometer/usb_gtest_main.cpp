#include "usb_rig.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    oradel::sim::ensureUmockdevPreload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
