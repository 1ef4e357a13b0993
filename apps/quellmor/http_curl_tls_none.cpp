#include "quellmor/http_curl_tls.hpp"

namespace quellmor {

// OpenSSL (and GnuTLS) check every name a certificate can carry: nothing to
// add.
CURLcode TlsSupplement::apply(CURL*, std::string_view) {
  return CURLE_OK;
}

}  // namespace quellmor
