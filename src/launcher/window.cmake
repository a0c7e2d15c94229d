# The launcher program on Linux: start-up in the core, the GTK desktop around it.
target_link_libraries(launcher_core PUBLIC ui)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/pending_parts.cpp)
  target_sources(launcher_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/pending_parts.cpp)
endif()

if(TARGET platform_gtk)
  add_executable(morvik-launcher main.cpp)
  launcher_target_defaults(morvik-launcher)
  target_link_libraries(morvik-launcher PRIVATE launcher_core platform_gtk ui)
endif()
