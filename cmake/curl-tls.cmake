# Which TLS library the system's libcurl runs on, for the agent's supplement
# to it (apps/quellmor/http_curl_tls.hpp). The lean build says so itself;
# elsewhere libcurl's pkg-config file tells, among the libraries a static
# link needs. A Buildroot image whose libcurl is on mbed TLS gets the
# supplement that checks a certificate's addresses, as the lean agent does;
# every other libcurl needs none.
#
# Sets QUELLMOR_CURL_TLS (mbedtls or none) and, for mbed TLS,
# quellmor_curl_tls_libraries: what the supplement links against.
set(quellmor_curl_tls_libraries "")
if(NOT DEFINED QUELLMOR_CURL_TLS)
  set(QUELLMOR_CURL_TLS none)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(quellmor_libcurl QUIET libcurl)
    if("mbedtls" IN_LIST quellmor_libcurl_STATIC_LIBRARIES)
      set(QUELLMOR_CURL_TLS mbedtls)
      find_path(quellmor_mbedtls_include mbedtls/ssl.h REQUIRED)
      foreach(part mbedtls mbedx509 mbedcrypto)
        find_library(quellmor_curl_tls_${part} NAMES ${part} REQUIRED)
        list(APPEND quellmor_curl_tls_libraries ${quellmor_curl_tls_${part}})
      endforeach()
      add_library(quellmor_curl_tls INTERFACE)
      target_include_directories(quellmor_curl_tls SYSTEM INTERFACE ${quellmor_mbedtls_include})
      target_link_libraries(quellmor_curl_tls INTERFACE ${quellmor_curl_tls_libraries})
      set(quellmor_curl_tls_libraries quellmor_curl_tls)
    endif()
  endif()
  message(STATUS "libcurl's TLS library, as far as the agent needs to know: ${QUELLMOR_CURL_TLS}")
endif()
