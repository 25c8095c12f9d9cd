#include "api/profile.h"

#include <gtest/gtest.h>

#include "api/core.h"
#include "support/temp_dir.h"

using namespace vorlane;

TEST(Profile, WhatTheShellReadsBeforeOpeningACore) {
  support::TempDir dir;
  const std::string path = dir.file("vorlane.sqlite");
  // A missing file is created and migrated: no accounts, the default model.
  EXPECT_TRUE(profile::stored_accounts(path).value().empty());
  EXPECT_EQ(profile::embed_model(path), "bge-small-en-v1.5");
  {
    Core core = Core::open(path, std::make_shared<MemorySecretStore>(), profile::hash_embedder(384)).value();
    const auto mail = profile::sample_mail(3, 42);
    EXPECT_EQ(mail->kind(), "mock");
    core.add_profile_provider(mail);
    const auto id = core.record_account(mail->kind(), profile::sample_address(), std::string("Sample mail")).value();
    EXPECT_EQ(core.record_account("mock", profile::sample_address(), std::nullopt).value(), id);
    ASSERT_TRUE(core.set_setting("embed.model", "other-model"));
    EXPECT_EQ(core.sync_status().value().embed_model, "hash-384");
  }
  const auto accounts = profile::stored_accounts(path).value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].email, profile::sample_address());
  EXPECT_EQ(accounts[0].display_name, "Sample mail");
  EXPECT_EQ(profile::embed_model(path), "other-model");
  // A file that cannot be opened: an error for the accounts, the default for the model.
  EXPECT_FALSE(profile::stored_accounts(dir.file("no/such/folder/x.sqlite")));
  EXPECT_EQ(profile::embed_model(dir.file("no/such/folder/x.sqlite")), "bge-small-en-v1.5");
}
