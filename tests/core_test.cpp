#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

TEST(Core, SnapshotOfAFreshDataFolder)
{
    Sandbox sandbox;
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    auto r = t.invoke("get_snapshot");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["session"], "signedOut");
}
