# The sign-in's loopback callback server and its random state value.
target_link_libraries(launcher_core PRIVATE PkgConfig::HTTPLIB OpenSSL::Crypto)
