// The credential store against a real gnome-keyring on a private session bus.
#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace {

const char* const service = "com.kestrelvane.varnello.keyring-test";

// Locks the keyring that new items go to, as a session does until its password is given.
void lock_default_keyring() {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(secrets, nullptr) << error->message;
    SecretCollection* keyring = secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(keyring, nullptr) << (error ? error->message : "no default keyring");
    GList* objects = g_list_append(nullptr, keyring);
    GList* locked = nullptr;
    secret_service_lock_sync(secrets, objects, nullptr, &locked, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    EXPECT_EQ(g_list_length(locked), 1U);
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(keyring);
    g_object_unref(secrets);
}

// What a read gives, in one comparable value.
std::string read_text(platform::credentials::Store& store, const std::string& item) {
    const auto read = store.read(item);
    if (!read) return "failed: " + read.error();
    return read->has_value() ? "secret " + **read : "no item";
}

// A locked keyring hides its secrets but not that they exist: reading or removing such an
// item fails, while an item that does not exist is still reported missing. (The keyring
// stays locked for the rest of this program: the unlocked part comes first.)
TEST(Keyring, StoresReadsRemovesAndTellsALockedItemFromAMissingOne) {
    const auto store = platform::credentials::secret_service(service, "keyring test");
    ASSERT_TRUE(store->write("item", "first"));
    ASSERT_TRUE(store->write("item", "second"));  // replaces
    EXPECT_EQ(read_text(*store, "item"), "secret second");
    EXPECT_EQ(read_text(*store, "other"), "no item");
    ASSERT_TRUE(store->remove("item"));
    EXPECT_EQ(read_text(*store, "item"), "no item");
    EXPECT_TRUE(store->remove("item"));  // nothing to remove is no failure

    ASSERT_TRUE(store->write("item", "secret"));
    lock_default_keyring();
    EXPECT_EQ(read_text(*store, "item"), "failed: the credential store is locked");
    EXPECT_FALSE(store->remove("item"));
    EXPECT_EQ(read_text(*store, "item"), "failed: the credential store is locked");  // still there
    EXPECT_EQ(read_text(*store, "other"), "no item");
    EXPECT_TRUE(store->remove("other"));
}

}  // namespace
