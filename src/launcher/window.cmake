# The launcher program on Linux: start-up in the core, the GTK desktop around it.
target_link_libraries(launcher_core PUBLIC ui)

if(TARGET platform_gtk)
  add_executable(morvik-launcher main.cpp)
  launcher_target_defaults(morvik-launcher)
  target_link_libraries(morvik-launcher PRIVATE launcher_core platform_gtk ui)
endif()
