#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/c_handle.hpp"
#include "fake_service/fake_service.hpp"

namespace kalmora::test {

namespace {

using Key = CHandle<EVP_PKEY, EVP_PKEY_free>;
using Certificate = CHandle<X509, X509_free>;
using Extension = CHandle<X509_EXTENSION, X509_EXTENSION_free>;
using File = CHandle<std::FILE, std::fclose>;

// Prefixes the failing step's name so a test failure shows which OpenSSL call broke.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

void write_test_certificate(const std::filesystem::path& certificate_file,
                            const std::filesystem::path& key_file) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Certificate cert(X509_new());
    check(cert != nullptr, "certificate");
    // The value 2 selects X.509 version 3, which the extensions added below need.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the 64-bit serial positive when it is encoded as an ASN.1
    // integer.
    serial[0] &= 0x7f;
    std::uint64_t serial_number = 0;
    // Folds the eight random bytes big-endian into one integer, so serial[0] becomes the highest
    // byte.
    for (unsigned char byte : serial) serial_number = (serial_number << 8) | byte;
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_number) == 1, "serial");
    // Validity starts one hour in the past and ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Kalmora test service"),
                                     -1, -1, 0) == 1,
          "name");
    // Issuer equals subject, so the certificate is self-signed.
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both this certificate; the "hash" key identifier needs the public
    // key, which is already set at this point.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto& [nid, value] : extensions) {
        Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        check(extension != nullptr && X509_add_ext(cert.get(), extension.get(), -1) == 1,
              "extension");
    }
    // Signing comes after all extensions are added, because changing the certificate afterwards
    // would invalidate the signature.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    File cert_out(std::fopen(certificate_file.c_str(), "wb"));
    check(cert_out && PEM_write_X509(cert_out.get(), cert.get()) == 1, "writing the certificate");
    File key_out(std::fopen(key_file.c_str(), "wb"));
    // The null cipher arguments write the private key unencrypted.
    check(key_out && PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) == 1,
          "writing the key");
}

}  // namespace kalmora::test
