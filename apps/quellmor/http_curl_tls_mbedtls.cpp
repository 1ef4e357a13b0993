#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>

#include "quellmor/http_curl_tls.hpp"

// mbed TLS 2 matches a certificate against DNS names alone: for a URL with
// an IP address it would report a name mismatch even when the certificate
// lists that address among its subject's alternative names, where OpenSSL
// accepts it, and it would send the address as the server name. The lean
// libcurl therefore gives mbed TLS no name for an address
// (scripts/curl-lean-patches), and the address is checked here instead: the
// peer certificate's iPAddress names are compared byte for byte with the
// URL's address, and without a match the certificate is refused for the
// wrong name, as for a host name. (A libcurl without that change reports the
// mismatch itself; a match takes it back.) Every other finding of the
// verification stands.

namespace quellmor {
namespace {

constexpr unsigned char kIpAddressName = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

// Whether the subjectAltName extension among `extensions` (the certificate's
// Extensions sequence) lists `address`.
bool namesAddress(const mbedtls_x509_buf& extensions, const unsigned char* address,
                  std::size_t size) {
  unsigned char* p = extensions.p;
  const unsigned char* const end = p + extensions.len;
  std::size_t length = 0;
  if (p == nullptr || mbedtls_asn1_get_tag(&p, end, &length,
                                           MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
    return false;
  }
  while (p < end) {
    std::size_t extensionLength = 0;
    if (mbedtls_asn1_get_tag(&p, end, &extensionLength,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
      return false;
    }
    const unsigned char* const extensionEnd = p + extensionLength;
    mbedtls_x509_buf oid{};
    oid.tag = MBEDTLS_ASN1_OID;
    if (mbedtls_asn1_get_tag(&p, extensionEnd, &oid.len, MBEDTLS_ASN1_OID) != 0) return false;
    oid.p = p;
    p += oid.len;
    int critical = 0;
    (void)mbedtls_asn1_get_bool(&p, extensionEnd, &critical);  // absent: not critical
    std::size_t valueLength = 0;
    if (mbedtls_asn1_get_tag(&p, extensionEnd, &valueLength, MBEDTLS_ASN1_OCTET_STRING) != 0) {
      return false;
    }
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) == 0) {
      const unsigned char* const valueEnd = p + valueLength;
      std::size_t namesLength = 0;
      if (mbedtls_asn1_get_tag(&p, valueEnd, &namesLength,
                               MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
        return false;
      }
      while (p < valueEnd) {
        const unsigned char tag = *p++;
        std::size_t nameLength = 0;
        if (mbedtls_asn1_get_len(&p, valueEnd, &nameLength) != 0) return false;
        if (tag == kIpAddressName && nameLength == size && std::memcmp(p, address, size) == 0) {
          return true;
        }
        p += nameLength;
      }
      return false;
    }
    p = const_cast<unsigned char*>(extensionEnd);
  }
  return false;
}

int verifyAddress(void* data, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
  const auto* supplement = static_cast<const TlsSupplement*>(data);
  if (depth != 0 || supplement->addressSize() == 0) return 0;
  if (namesAddress(certificate->v3_ext, supplement->address(), supplement->addressSize())) {
    *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  } else {
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  }
  return 0;
}

CURLcode onTlsConfiguration(CURL*, void* configuration, void* data) {
  mbedtls_ssl_conf_verify(static_cast<mbedtls_ssl_config*>(configuration), verifyAddress, data);
  return CURLE_OK;
}

}  // namespace

CURLcode TlsSupplement::apply(CURL* easy, std::string_view host) {
  addressSize_ = 0;
  std::string literal(host);
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    if (inet_pton(AF_INET6, literal.substr(1, literal.size() - 2).c_str(), address_) == 1) {
      addressSize_ = 16;
    }
  } else if (inet_pton(AF_INET, literal.c_str(), address_) == 1) {
    addressSize_ = 4;
  }
  if (addressSize_ == 0) return CURLE_OK;
  CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsConfiguration);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  return code;
}

}  // namespace quellmor
