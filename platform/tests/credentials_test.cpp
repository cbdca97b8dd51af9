#include "platform/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Each test case runs in a process of its own, so the bus address set here is the one
// GLib sees first.
TEST(CredentialStore, WithoutAProviderEveryCallFailsWithAText) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kv-bus", 1);
    const auto store = platform::credentials::secret_service("com.kestrelvane.varnello.test", "test");
    const auto read = store->read("item");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
    EXPECT_FALSE(store->write("item", "secret"));
    EXPECT_FALSE(store->remove("item"));
}

}  // namespace
