# Self-update: nothing beyond launcher_core, which compiles self_update.cpp.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/pending_parts.cpp)
  target_sources(launcher_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/pending_parts.cpp)
endif()
