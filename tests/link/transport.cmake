# Transport and identity tests. They talk to the simulated phone over real
# TLS on loopback (a fresh 127.x.y.z address per phone).
velquora_add_test(test_tls_identity
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tls_identity.cpp
  LIBS velquora_link_core velquora_sim_phone)
velquora_add_test(test_pinned_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pinned_transport.cpp
  LIBS velquora_link_core velquora_sim_phone)
velquora_add_test(test_tls_thread_state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tls_thread_state.cpp
  LIBS velquora_link_core)
# The viewer's identity check and shared GET on the real viewer (needs $DISPLAY).
velquora_add_test(test_viewer_tls GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer_tls.cpp
  LIBS velquora_sim_phone)
velquora_add_test(test_pinned_tls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pinned_tls.cpp
  LIBS velquora_link_core velquora_sim_phone)
velquora_add_test(test_pin_faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pin_faults.cpp
  LIBS velquora_link_core velquora_sim_phone)
