// An execution provider whose credentials are the AWS simulator's, stored as the server stores
// them: the secret access key RSA-wrapped with the configuration's public key (a key pair made
// for the test and named in `conf` while the object lives). Every AWS client opened from the
// provider's ID reaches the simulator: AWS_ENDPOINT_URL points at it meanwhile.
//
//   peer::testing::AwsSim sim;
//   peer::testing::SimProvider provider(sim, conf, db::DBHandle);
//   cluster.ExecutionProviderID = provider.ID;
//   provider.StoreSecret(db::DBHandle, "###");  // a stored secret that cannot be opened
//   provider.StoreSecret(db::DBHandle, provider.Wrapped());  // and back
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app/context.hpp"
#include "confs/confs.hpp"
#include "db/providers/provider.hpp"
#include "mycrypto/test_keys.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "peer/testing/aws_sim.hpp"

namespace peer::testing {

class SimProvider {
 public:
  SimProvider(AwsSim& sim, confs::Configuration& conf, sql::DB& db)
      : conf_(conf), oldPrivate_(conf.PrivateKeyForDecryption), oldPublic_(conf.PublicKeyForEncryption),
        key_(sim.key) {
    setenv("AWS_ENDPOINT_URL", sim.url.c_str(), 1);
    conf.PrivateKeyForDecryption = keys_.privatePath.string();
    conf.PublicKeyForEncryption = keys_.publicPath.string();
    app::Context ctx(uxlog::RequestLog("sim-provider", ""), db, conf);
    auto [stored, err] = EncryptForStorage(ctx, sim.secret);
    EXPECT_FALSE(err) << err.Text();
    wrapped_ = stored;
    db::Provider row;
    row.Mode = "EXECUTION", row.Type = "EC2", row.Name = "simulated AWS", row.State = "enabled";
    row.Details = details(stored);
    EXPECT_FALSE(row.Create(db));
    ID = row.ID;
  }
  ~SimProvider() {
    unsetenv("AWS_ENDPOINT_URL");
    conf_.PrivateKeyForDecryption = oldPrivate_;
    conf_.PublicKeyForEncryption = oldPublic_;
  }
  SimProvider(const SimProvider&) = delete;
  SimProvider& operator=(const SimProvider&) = delete;

  // The secret as it was stored first.
  const std::string& Wrapped() const { return wrapped_; }
  // Replaces the stored secret access key with that text.
  void StoreSecret(sql::Handle& db, const std::string& stored) {
    auto [row, err] = db::GetProvider(db, ID);
    ASSERT_FALSE(err) << err.Text();
    row.Details = details(stored);
    ASSERT_FALSE(row.Update(db));
  }

  uint32_t ID = 0;

 private:
  std::string details(const std::string& stored) const {
    return nlohmann::json{{"access_key_id", key_}, {"secret_access_key", stored}}.dump();
  }
  confs::Configuration& conf_;
  std::string oldPrivate_, oldPublic_, key_, wrapped_;
  mycrypto::testing::KeyPair keys_;
};

}  // namespace peer::testing
