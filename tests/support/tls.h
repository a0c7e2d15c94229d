// A throw-away certificate authority and server certificate for 127.0.0.1,
// made with the openssl command in a temporary folder.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace test {

struct TestCertificates {
  TempDir dir;
  std::string caFile;    // PEM of the authority the client is told to trust
  std::string certFile;  // server certificate for 127.0.0.1 and localhost, signed by the authority
  std::string keyFile;
};

// Makes the certificates; fails the current test when openssl fails.
void MakeTestCertificates(TestCertificates& out);

}  // namespace test
