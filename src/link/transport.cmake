# Transport, TLS identity and trust file sources.
target_sources(velquora_link_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/curl_support.h
  ${CMAKE_CURRENT_LIST_DIR}/curl_transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/curl_transfer.h
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.h
  ${CMAKE_CURRENT_LIST_DIR}/message_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_url.h
  ${CMAKE_CURRENT_LIST_DIR}/openssl_util.h
  ${CMAKE_CURRENT_LIST_DIR}/pinned_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pinned_tls.h
  ${CMAKE_CURRENT_LIST_DIR}/tls_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_identity.h
  ${CMAKE_CURRENT_LIST_DIR}/tls_thread_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_thread_state.h)
target_sources(velquora PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/viewer_tls.cpp)

# The pin is applied through OpenSSL callbacks inside libcurl: the libcurl
# found must be the OpenSSL flavour (libcurl4-openssl-dev), not the GnuTLS
# one that other libraries may also load into the process.
if(NOT "ssl" IN_LIST CURL_STATIC_LIBRARIES)
  message(FATAL_ERROR "libcurl must be built with OpenSSL (install libcurl4-openssl-dev); found: ${CURL_STATIC_LIBRARIES}")
endif()
