# Tests of the platform layer (src/platform). Run under a display so that the
# keyboard-state case has one; it skips itself when DISPLAY is unset.
velquora_add_test(test_platform GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_platform.cpp LIBS velquora_platform)
# The descriptor owner and safe file writing; no display needed.
velquora_add_test(test_platform_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_platform_files.cpp LIBS velquora_platform)
