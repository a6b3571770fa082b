# Remote-control tests.
# The rules without toolkit or network.
velquora_add_test(test_control_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_rules.cpp LIBS velquora_link_core)
# Access, monitor, release and commands on the real viewer against the
# simulated phone over TLS (needs $DISPLAY).
velquora_add_test(test_remote_control GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_remote_control.cpp
  LIBS velquora_phone_test_support velquora_test_frames)
# The emulator case binds the fixed address 127.0.0.1 (ports 8080 and 8081):
# its tests never run beside another that binds it.
add_executable(test_remote_control_loopback ${CMAKE_CURRENT_LIST_DIR}/test_remote_control_loopback.cpp)
target_link_libraries(test_remote_control_loopback PRIVATE
  velquora_phone_test_support velquora_test_frames GTest::gtest_main velquora_warnings)
set_target_properties(test_remote_control_loopback PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/with-display.sh)
gtest_discover_tests(test_remote_control_loopback DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS gui TIMEOUT 90 RESOURCE_LOCK loopback_127_0_0_1)
