# Connection inputs and URLs sources.
target_sources(velquora_link_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_inputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_inputs.h)
target_sources(velquora PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/viewer_inputs.cpp)
# The query forms, Unicode digits and trimming come from velquora_text.
target_link_libraries(velquora_link_core PUBLIC velquora_text)
