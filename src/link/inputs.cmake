# Connection inputs and URLs sources.
target_sources(velquora_link_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_inputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_inputs.h)
target_sources(velquora PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/viewer_inputs.cpp)
# The query forms and their decoding, and the ASCII character classes.
target_sources(velquora_link_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ascii.h
  ${CMAKE_CURRENT_LIST_DIR}/query_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/query_encoding.h)
