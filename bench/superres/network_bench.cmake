# A tool beside the bench: runs the network on one PNG (scripts/compare-lanczos uses it).
add_executable(upscale_image ${CMAKE_CURRENT_LIST_DIR}/upscale_image.cpp)
target_link_libraries(upscale_image PRIVATE platform_superres PkgConfig::SPNG)
target_compile_definitions(upscale_image PRIVATE TARNVEL_MODEL_DIR="${TARNVEL_MODEL_DIR}")
set_target_properties(upscale_image PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
