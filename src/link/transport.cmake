# Transport, TLS identity and trust file sources.
target_sources(velquora_link_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.h
  ${CMAKE_CURRENT_LIST_DIR}/openssl_util.h
  ${CMAKE_CURRENT_LIST_DIR}/tls_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_identity.h
  ${CMAKE_CURRENT_LIST_DIR}/tls_thread_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_thread_state.h)
target_sources(velquora PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/viewer_tls.cpp)
