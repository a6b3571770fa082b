# Stream core sources.
target_sources(velquora_stream_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_cutter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cut_frame_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_fit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gesture_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_queue_rules.cpp)
