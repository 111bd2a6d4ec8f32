/*
 * Creates a throwaway certificate authority and a server certificate signed by it, so that test
 * servers can speak TLS on the loopback address. generate_test_ca builds both certificates in
 * memory and turns them into PEM text, test_ca keeps one such set for the whole process, and
 * write_to puts it into files. Each certificate must have its key, names and extensions before it
 * is signed, since the signature covers them all. An OpenSSL failure ends in an exception that
 * carries the library's own error text.
 */
#include "support/test_ca.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace launcher::test {

namespace {

// Makes an OpenSSL free function part of the deleter's type, so the smart pointers below need no
// stored function pointer and release their objects when fail() throws.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long HOUR = 60 * 60;
constexpr long DAY = 24 * HOUR;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that
// leftovers do not show up in a later message.
[[noreturn]] void fail(std::string_view what) {
    std::string message = "test CA: " + std::string(what);
    if (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    throw std::runtime_error(message);
}

// Only for calls whose success value is exactly 1. X509_sign returns the signature's size instead,
// so its callers test for <= 0.
void check(int ok, std::string_view what) {
    if (ok != 1)
        fail(what);
}

PkeyPtr generate_key() {
#ifdef _WIN32
    // RSA under Windows: Wine's Schannel now and then rejects a valid ECDSA
    // signature of a certificate ("CertGetCertificateChain error mask 0x8").
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key)
        fail("generating an RSA key");
#else
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        fail("generating an EC P-256 key");
#endif
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values such as "hash" and "keyid:always" be computed from the subject's and
    // issuer's certificates; the subject's public key must therefore be set already.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext)
        fail(std::string("building extension ") + OBJ_nid2sn(nid) + " = " + value);
    // X509_add_ext stores a copy, so `ext` still owns and frees its own; -1 appends it at the end.
    check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

// A version 3 certificate for `key` named `common_name`, valid from an hour
// ago for `days`, with a random serial number; issuer and signature come later.
X509Ptr new_certificate(EVP_PKEY* key, const char* common_name, long days) {
    X509Ptr cert(X509_new());
    if (!cert)
        fail("allocating a certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3), "setting the version");

    BnPtr serial(BN_new());
    // X509_get_serialNumber returns the certificate's own field, which is filled in place and must
    // not be freed here.
    if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        fail("making a serial number");

    // Offsets are in seconds from now. Starting an hour back tolerates a clock that is slightly
    // behind.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -HOUR) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * DAY))
        fail("setting the validity");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("korvane launcher tests"), -1, -1, 0),
          "naming the subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0),
          "naming the subject");
    check(X509_set_pubkey(cert.get(), key), "setting the public key");
    return cert;
}

std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("writing a certificate as PEM");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before `bio` is destroyed
    // on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase, the key is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("writing a private key as PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing before the test makes a write error that was still buffered show up here rather
    // than be lost in the destructor.
    if (!out.flush())
        throw std::runtime_error("test CA: cannot write " + path.string());
}

} // namespace

TestCa generate_test_ca() {
    PkeyPtr ca_key = generate_key();
    X509Ptr ca = new_certificate(ca_key.get(), "korvane test CA", 30);
    // Issuer and subject are the same and the CA's own key signs: a self-signed root.
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "setting the issuer");
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0)
        fail("signing the CA certificate");

    PkeyPtr server_key = generate_key();
    X509Ptr server = new_certificate(server_key.get(), "127.0.0.1", 7);
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "setting the issuer");
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // These names must cover LOOPBACK_HOST and MIRROR_HOST in sockets.h, or clients that check the
    // host name will refuse the server.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:mirror.localhost");
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Copies the CA's subject key identifier, so the CA must already have that extension.
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) <= 0)
        fail("signing the server certificate");

    // The CA's private key is not part of the result and is freed on return, so nothing more can
    // be signed by this CA.
    return TestCa{to_pem(ca.get()), to_pem(server.get()), to_pem(server_key.get())};
}

const TestCa& test_ca() {
    // Built on the first call, once even with several threads; if generation throws, the next call
    // tries again.
    static const TestCa ca = generate_test_ca();
    return ca;
}

CaFiles TestCa::write_to(const std::filesystem::path& folder) const {
    // The folder must exist already, because opening the files does not create it; existing files
    // with these names are overwritten.
    CaFiles files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    write_file(files.ca, ca_pem);
    write_file(files.cert, cert_pem);
    write_file(files.key, key_pem);
    return files;
}

} // namespace launcher::test
