# Embeds lua/TargetConfModule.lua into tvx_targets as plain text: the header
# <build>/generated/torvex/targets/TargetConfModuleText.h is regenerated whenever the Lua source changes.
set(tvx_conf_module_source "${CMAKE_CURRENT_SOURCE_DIR}/lua/TargetConfModule.lua")
set(tvx_conf_module_header "${CMAKE_CURRENT_BINARY_DIR}/generated/torvex/targets/TargetConfModuleText.h")
add_custom_command(OUTPUT "${tvx_conf_module_header}"
  COMMAND ${CMAKE_COMMAND} -DINPUT=${tvx_conf_module_source} -DOUTPUT=${tvx_conf_module_header}
          -DSYMBOL=kTargetConfModuleText -P "${CMAKE_CURRENT_SOURCE_DIR}/lua/EmbedText.cmake"
  DEPENDS "${tvx_conf_module_source}" "${CMAKE_CURRENT_SOURCE_DIR}/lua/EmbedText.cmake"
  COMMENT "Embedding the target configuration module")
target_sources(tvx_targets PRIVATE "${tvx_conf_module_header}")
target_include_directories(tvx_targets PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated")
