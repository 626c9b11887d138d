#pragma once
// A throw-away certificate authority and one server certificate signed by
// it, made with OpenSSL for a test run. The CA certificate is written to a
// file (what an HTTP client is told to trust); the server's key pair stays
// in memory.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fake_backend {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class TestCa {
public:
    // `names`: DNS names for the server certificate; 127.0.0.1 and
    // localhost are always added. The CA file goes into `folder`.
    TestCa(const std::vector<std::string>& names, const std::filesystem::path& folder);

    const std::string& ca_file() const { return ca_file_; }
    X509* server_cert() const { return server_cert_.get(); }
    EVP_PKEY* server_key() const { return server_key_.get(); }

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> ca_key_;
    std::unique_ptr<X509, X509Free> ca_cert_;
    std::unique_ptr<EVP_PKEY, PkeyFree> server_key_;
    std::unique_ptr<X509, X509Free> server_cert_;
    std::string ca_file_;
};

}  // namespace fake_backend
