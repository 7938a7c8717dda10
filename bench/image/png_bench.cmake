# libpng at its default settings is what the PNG writer and reader are measured against.
find_package(PNG REQUIRED)
target_link_libraries(${bench_target} PRIVATE PNG::PNG)
add_dependencies(${bench_target} upscale_image)
