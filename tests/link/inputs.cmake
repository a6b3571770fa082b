# Inputs and URL tests.
# The pure functions (velquora_link_core), no toolkit.
velquora_add_test(test_connection_inputs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_connection_inputs.cpp LIBS velquora_link_core)
# The viewer's methods on the real viewer under Tk (needs $DISPLAY).
velquora_add_test(test_viewer_inputs GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer_inputs.cpp)
