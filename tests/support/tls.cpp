#include "support/tls.h"

#include <gtest/gtest.h>

namespace test {

void MakeTestCertificates(TestCertificates& out) {
  const std::string d = out.dir.path();
  out.caFile = d + "/ca.pem";
  out.certFile = d + "/server.pem";
  out.keyFile = d + "/server.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // set -e stops the script at the first failing openssl step, so Shell returns non-zero; x509
  // -req reads the server's extensions from ext.cnf.
  const std::string script =
      "set -e; cd '" + d + "';"
      "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=launcher-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
      "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.pem 2>/dev/null";
  ASSERT_EQ(Shell(script), 0) << "openssl could not make the test certificates";
}

}  // namespace test
