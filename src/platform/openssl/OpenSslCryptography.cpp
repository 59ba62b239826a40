#include "platform/openssl/OpenSslCryptography.h"

#include <cstring>
#include <memory>

#include <QList>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kiv {

namespace {

struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct StoreFree
{
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct ContextFree
{
    void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using X509Pointer = std::unique_ptr<X509, X509Free>;
using StorePointer = std::unique_ptr<X509_STORE, StoreFree>;
using ContextPointer = std::unique_ptr<X509_STORE_CTX, ContextFree>;
using BioPointer = std::unique_ptr<BIO, BioFree>;

const unsigned char *bytesOf(QByteArrayView bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.data());
}

/// The certificate `der` starts with; with `exactly`, nothing when bytes follow it.
X509Pointer parsed(QByteArrayView der, bool exactly)
{
    const unsigned char *cursor = bytesOf(der);
    X509Pointer certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    if (certificate && exactly && cursor != bytesOf(der) + der.size()) {
        certificate.reset(); // trailing bytes after the certificate
    }
    ERR_clear_error();
    return certificate;
}

class Sha256Digest final : public Cryptography::Digest
{
public:
    Sha256Digest()
    {
        // Only allocation can fail here; a digest that silently skipped bytes would be worse than a
        // crash.
        Q_ASSERT(m_context && "EVP_MD_CTX_new failed");
        EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
    }

    void add(QByteArrayView bytes) override
    {
        EVP_DigestUpdate(m_context.get(), bytes.data(), static_cast<std::size_t>(bytes.size()));
    }

    QByteArray finish() override
    {
        QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), reinterpret_cast<unsigned char *>(digest.data()), &length);
        digest.truncate(static_cast<qsizetype>(length));
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> m_context{EVP_MD_CTX_new()};
};

struct PemBlocks
{
    QList<QByteArray> certificates; ///< DER
    int others = 0;
};

std::optional<PemBlocks> pemBlocks(QByteArrayView bytes)
{
    PemBlocks blocks;
    const BioPointer input(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    if (!input) {
        return std::nullopt;
    }
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        // Ends at the end of the bytes and at a block it cannot decode.
        if (PEM_read_bio(input.get(), &name, &header, &data, &length) != 1) {
            break;
        }
        if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
            blocks.certificates.append(QByteArray(reinterpret_cast<const char *>(data), qsizetype(length)));
        } else {
            ++blocks.others;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return blocks;
}

/// Basic constraints present with CA true, and a key usage, where there is one, that allows
/// signing certificates.
bool isAuthority(X509 *certificate)
{
    return (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0 && X509_check_ca(certificate) == 1;
}

std::optional<QByteArray> pemOf(X509 *certificate)
{
    const BioPointer output(BIO_new(BIO_s_mem()));
    if (!output || PEM_write_bio_X509(output.get(), certificate) != 1) {
        return std::nullopt;
    }
    char *data = nullptr;
    const long length = BIO_get_mem_data(output.get(), &data);
    return QByteArray(data, qsizetype(length));
}

} // namespace

std::unique_ptr<Cryptography::Digest> OpenSslCryptography::sha256() const
{
    return std::make_unique<Sha256Digest>();
}

bool OpenSslCryptography::isValidEd25519Signature(QByteArrayView message, QByteArrayView signature,
                                                  QByteArrayView publicKey) const
{
    const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), static_cast<size_t>(publicKey.size())));
    if (!key) {
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    // Ed25519 is one-shot: no digest, the whole message in one call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), bytesOf(signature), static_cast<size_t>(signature.size()),
                            bytesOf(message), static_cast<size_t>(message.size())) == 1;
}

bool OpenSslCryptography::startsWithCertificate(QByteArrayView der) const
{
    return parsed(der, false) != nullptr;
}

std::optional<QString> OpenSslCryptography::serialNumber(QByteArrayView der) const
{
    const X509Pointer certificate = parsed(der, true);
    if (!certificate) {
        return std::nullopt;
    }
    const ASN1_INTEGER *serial = X509_get0_serialNumber(certificate.get());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    char *hex = number ? BN_bn2hex(number.get()) : nullptr;
    if (hex == nullptr) {
        return std::nullopt;
    }
    QString text = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    return text;
}

bool OpenSslCryptography::isValidRoot(QByteArrayView der) const
{
    const X509Pointer certificate = parsed(der, true);
    const StorePointer anchors(X509_STORE_new());
    const ContextPointer context(X509_STORE_CTX_new());
    if (!certificate || !anchors || !context || X509_STORE_add_cert(anchors.get(), certificate.get()) != 1 ||
        X509_STORE_CTX_init(context.get(), anchors.get(), certificate.get(), nullptr) != 1) {
        return false;
    }
    return X509_check_ca(certificate.get()) > 0 && X509_verify_cert(context.get()) == 1;
}

bool OpenSslCryptography::verifiesServer(QByteArrayView serverDer, const QString &hostname,
                                         QByteArrayView authorityDer) const
{
    const X509Pointer server = parsed(serverDer, true);
    const X509Pointer anchor = parsed(authorityDer, true);
    const StorePointer anchors(X509_STORE_new());
    const ContextPointer context(X509_STORE_CTX_new());
    const QByteArray host = hostname.toUtf8();
    if (!server || !anchor || !anchors || !context || hostname.isEmpty() ||
        X509_STORE_add_cert(anchors.get(), anchor.get()) != 1 ||
        X509_STORE_CTX_init(context.get(), anchors.get(), server.get(), nullptr) != 1) {
        return false;
    }
    X509_VERIFY_PARAM *parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    if (X509_VERIFY_PARAM_set1_host(parameters, host.constData(), size_t(host.size())) != 1) {
        return false;
    }
    return X509_verify_cert(context.get()) == 1;
}

Cryptography::ServerCheck
OpenSslCryptography::checkSelfAnchoredServer(QByteArrayView der, const QString &name, bool isAddress) const
{
    using Outcome = ServerCheck::Outcome;
    const X509Pointer leaf = parsed(der, false);
    const StorePointer store(X509_STORE_new());
    const ContextPointer context(X509_STORE_CTX_new());
    if (!leaf || !store || !context || X509_STORE_add_cert(store.get(), leaf.get()) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr) != 1) {
        return {Outcome::unchecked, {}};
    }
    X509_VERIFY_PARAM *parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    const QByteArray text = name.toUtf8();
    const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, text.constData())
                                : X509_VERIFY_PARAM_set1_host(parameters, text.constData(), text.size());
    if (named != 1) {
        return {Outcome::unchecked, {}};
    }
    if (X509_verify_cert(context.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        return {Outcome::invalid,
                error == X509_V_OK ? QString() : QString::fromUtf8(X509_verify_cert_error_string(error))};
    }
    return {Outcome::valid, {}};
}

Cryptography::AuthorityFile OpenSslCryptography::authorityFile(QByteArrayView bytes) const
{
    using Outcome = AuthorityFile::Outcome;
    const std::optional<PemBlocks> blocks = pemBlocks(bytes);
    if (!blocks) {
        return {Outcome::unreadable, {}};
    }
    if (blocks->certificates.size() > 1) {
        return {Outcome::severalCertificates, {}};
    }
    const X509Pointer certificate =
        blocks->certificates.isEmpty() ? nullptr : parsed(blocks->certificates.front(), true);
    if (!certificate) {
        return {Outcome::noCertificate, {}};
    }
    if (blocks->others > 0) {
        return {Outcome::otherBlocks, {}};
    }
    if (!isAuthority(certificate.get())) {
        return {Outcome::noAuthority, {}};
    }
    const std::optional<QByteArray> pem = pemOf(certificate.get());
    if (!pem) {
        return {Outcome::unwritable, {}};
    }
    return {Outcome::authority, *pem};
}

} // namespace kiv
