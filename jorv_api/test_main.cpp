// The main of the server's unit tests. The server's wiring hands the loaded configuration in at
// start; the tests set that configuration (confs::Conf) field by field, so it is handed in here
// the same way, and code with no context at hand sees what a test set.
#include <gtest/gtest.h>

#include "app/root.hpp"
#include "confs/confs.hpp"
#include "db/db.hpp"
#include "mycrypto/mycrypto.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  app::SetRoot({.db = &db::DBHandle, .conf = &confs::Conf, .clock = nullptr});
  mycrypto::UseKeyFilesOf(&confs::Conf);
  return RUN_ALL_TESTS();
}
