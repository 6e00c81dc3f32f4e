#include "platform/SecretStore.h"

#include <gtest/gtest.h>

#include "support/PrivateSessionBus.h"
#include "support/StandInSecretService.h"

namespace {

using platform::SecretStore;
using Status = SecretStore::Status;

const SecretStore::Attributes kAttributes{{"application", "test"}, {"purpose", "unit"}};

TEST(SecretStoreTest, SecretsAreStoredAndFoundByTheirAttributes) {
    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testsupport::StandInSecretService service(bus.address());
    SecretStore store(bus.address());

    EXPECT_EQ(store.find(kAttributes).status, Status::Missing);
    // The length of 6 keeps the null byte inside the secret; built from the bare literal, the
    // string would end after "s3cr".
    EXPECT_EQ(store.store("label", kAttributes, std::string("s3cr\0t", 6)), Status::Found);
    auto found = store.find(kAttributes);
    EXPECT_EQ(found.status, Status::Found);
    EXPECT_EQ(found.secret, std::string("s3cr\0t", 6));
    // Fewer attributes still match; another value does not.
    EXPECT_EQ(store.find({{"application", "test"}}).secret, found.secret);
    EXPECT_EQ(store.find({{"application", "other"}}).status, Status::Missing);

    service.setLocked(true);
    EXPECT_EQ(store.find(kAttributes).status, Status::Locked);
    EXPECT_EQ(store.store("label", kAttributes, "another"), Status::Locked);
    // The refused write neither replaced the first secret nor added a second.
    EXPECT_EQ(service.secrets(), std::vector<std::string>{found.secret});
}

TEST(SecretStoreTest, WithoutAServiceOrABusTheStoreIsUnavailable) {
    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent")}) {
        SecretStore store(address);
        EXPECT_EQ(store.find(kAttributes).status, Status::Unavailable) << address;
        EXPECT_EQ(store.store("label", kAttributes, "secret"), Status::Unavailable) << address;
    }
}

}  // namespace
