/* Stands in for OpenSSL's libraries without providing any of their functions. */
int orvia_test_stub_openssl(void) { return 0; }
