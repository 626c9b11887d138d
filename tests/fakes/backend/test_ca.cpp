#include "fakes/backend/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace fake_backend {
namespace {

// Short-lived: long enough for any test run, and an hour of clock skew.
constexpr long kValidBeforeSeconds = 3600;
constexpr long kValidForSeconds = 7L * 24 * 3600;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* cert = X509_new();
    check(cert != nullptr, "certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -kValidBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), kValidForSeconds);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& names, const std::filesystem::path& folder) {
    ca_key_.reset(new_key());
    ca_cert_.reset(new_cert(ca_key_.get(), "Corvane Test CA", 1));
    X509_set_issuer_name(ca_cert_.get(), X509_get_subject_name(ca_cert_.get()));
    add_ext(ca_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca_cert_.get(), ca_cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca_cert_.get(), ca_cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca_cert_.get(), ca_key_.get(), EVP_sha256()) > 0, "CA signature");

    server_key_.reset(new_key());
    const std::string cn = names.empty() ? "localhost" : names.front();
    server_cert_.reset(new_cert(server_key_.get(), cn.c_str(), 2));
    X509_set_issuer_name(server_cert_.get(), X509_get_subject_name(ca_cert_.get()));
    std::string san = "DNS:localhost,IP:127.0.0.1";
    for (const auto& n : names) san += ",DNS:" + n;
    add_ext(server_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server_cert_.get(), ca_cert_.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(server_cert_.get(), ca_cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(server_cert_.get(), ca_cert_.get(), NID_subject_alt_name, san);
    add_ext(server_cert_.get(), ca_cert_.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(server_cert_.get(), ca_key_.get(), EVP_sha256()) > 0, "server signature");

    ca_file_ = (folder / "test-ca.pem").string();
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    check(f != nullptr, "CA file");
    const bool written = PEM_write_X509(f, ca_cert_.get()) == 1;
    std::fclose(f);
    check(written, "CA file write");
}

}  // namespace fake_backend
