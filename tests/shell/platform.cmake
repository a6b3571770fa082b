# Tests of the platform layer (src/platform). Not a GUI test: the one case
# that needs an X display skips itself when DISPLAY is unset.
velquora_add_test(test_platform SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_platform.cpp LIBS velquora_platform)
